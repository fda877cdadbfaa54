/*
 * Pins the two encodings of observations: a text line appended to a string, and a binary frame
 * that puts several points under one header with their shared host and time. The frame encoder
 * returns how many leading observations it packed, and the caller continues from that offset with
 * the next frame. A return of 0 means the first one could not be framed and the buffer still holds
 * its earlier bytes.
 */
#include "runtime/aggregator/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "runtime/process/panic.h"

namespace bp::aggregator {
namespace {

Observation Obs(uint64_t host, std::string name, double v, char type, uint32_t ts = 1700000000) {
  return Observation{host, std::move(name), v, type, Ts(ts), 0};
}

// Copies the bytes, so a snapshot stays comparable after the same buffer is encoded into again.
std::vector<uint8_t> Bytes(const FrameBuffer& b) { return {b.data(), b.data() + b.size()}; }

TEST(AggregatorTextLine, Forms) {
  struct Case {
    Observation o;
    std::string want;
  } cases[] = {
      {Obs(17, "docdb.status.connections.current", 12, 'g'), "17 docdb.status.connections.current 12 g"},
      {Obs(0, "a.b", 0.5, 'c'), "a.b 0.5 c"},
      {Obs(0, "big", 1500000, 'd'), "big 1500000 d"},
      {Obs(0, "huge", 1e21, 'g'), "huge 1000000000000000000000 g"},
      {Obs(0, "tiny", 1e-7, 'g'), "tiny 0.0000001 g"},
      {Obs(3, "lat", 1500000, 't'), "3 lat 1500us t"},
      {Obs(0, "lat", 1234, 't'), "lat 1.234us t"},
      {Obs(0, "nan", std::nan(""), 'g'), "nan NaN g"},
      {Obs(0, "inf", std::numeric_limits<double>::infinity(), 'g'), "inf +Inf g"},
      {Obs(0, "ninf", -std::numeric_limits<double>::infinity(), 'c'), "ninf -Inf c"},
      {Obs(18446744073709551615ull, "m", -2, 'g'), "18446744073709551615 m -2 g"},
  };
  // Host 0 is left out of the line, and large or tiny values are written without an exponent. Type
  // t is divided by 1000 and marked us, so 1234 becomes 1.234us.
  for (const auto& c : cases) {
    // The leading x shows that the encoder appends to the string; the exact match also shows that
    // it adds no line end.
    std::string buf = "x";
    EncodeObservation(c.o, buf);
    EXPECT_EQ(buf, "x" + c.want) << c.o.Name;
  }
}

TEST(AggregatorTextLine, UnknownTypePanics) {
  std::string buf;
  try {
    EncodeObservation(Obs(0, "m", 1, 'x'), buf);
    FAIL() << "no panic";
  } catch (const process::Panic& p) {
    EXPECT_EQ(p.value(), "unimplemented type x");
  }
}

TEST(AggregatorFrame, LayoutByteForByte) {
  // Every byte of the host and time differs, so a wrong byte order would show. A point takes 8
  // bytes of value, 1 of type, 1 of name length and then the name: 12 bytes for ab, 11 for c.
  std::vector<Observation> obs = {Obs(0x0102030405060708ull, "ab", 1.0, 'g', 0x11223344),
                                  Obs(0x0102030405060708ull, "c", -2.5, 't', 0x11223344)};
  FrameBuffer buf(kPacketFrameLimit);
  ASSERT_EQ(EncodeObservationsBinbuf(obs, buf), 2u);
  // Hand-made reference: header, then 1.0 = 0x3FF0000000000000, -2.5 = 0xC004000000000000.
  std::vector<uint8_t> want = {
      0x00, 0x27,                                      // total length 39 = 16 + 12 + 11
      0x00, 0x02,                                      // two points
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // host
      0x11, 0x22, 0x33, 0x44,                          // time stamp
      0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 'g', 2, 'a', 'b',  // point 1
      0xC0, 0x04, 0, 0, 0, 0, 0, 0, 't', 1, 'c',       // point 2
  };
  EXPECT_EQ(Bytes(buf), want);
}

TEST(AggregatorFrame, LongestPrefixWithinTheLimit) {
  // 600 bytes of points: 20 points of 10 + 20 bytes.
  std::vector<Observation> obs;
  // The zero padding keeps each name at 20 bytes, so all points have the same size.
  for (int i = 0; i < 20; ++i) obs.push_back(Obs(1, std::string(18, 'a') + (i < 10 ? "0" : "") + std::to_string(i), i, 'g'));
  FrameBuffer buf(kPacketFrameLimit);
  size_t n = EncodeObservationsBinbuf(obs, buf);
  EXPECT_EQ(n, 16u);  // 16 + 16 * 30 = 496; a 17th would make 526
  EXPECT_EQ(buf.size(), 496u);
  // The second call replaces the first frame instead of adding to it, hence 136 bytes and not 632.
  size_t m = EncodeObservationsBinbuf(std::span(obs).subspan(n), buf);
  EXPECT_EQ(m, 4u);
  EXPECT_EQ(buf.size(), 16u + 4 * 30);

  // Exactly at the limit: 16 + 10 + 482 = 508.
  std::vector<Observation> edge = {Obs(1, std::string(255, 'n'), 1, 'g')};
  // 281 bytes hold exactly the header and one point with a 255-byte name, the longest a single
  // length byte can state; a completely full buffer must be accepted.
  FrameBuffer small(16 + 10 + 255);
  EXPECT_EQ(EncodeObservationsBinbuf(edge, small), 1u);
  EXPECT_EQ(small.size(), small.capacity());
}

TEST(AggregatorFrame, NothingFitsLeavesBufferUnchanged) {
  FrameBuffer buf(kPacketFrameLimit);
  std::vector<Observation> first = {Obs(5, "ok", 1, 'g')};
  ASSERT_EQ(EncodeObservationsBinbuf(first, buf), 1u);
  std::vector<uint8_t> before = Bytes(buf);

  struct Case {
    std::string what;
    size_t name_len;
    size_t capacity;
  } cases[] = {
      {"name over 482 bytes cannot fit 508", 483, kPacketFrameLimit},
      // 256 bytes fit the stream limit but not the length byte: refused, never written with a
      // wrapped length.
      {"name over 255 bytes on a stream frame", 256, kStreamFrameLimit},
  };
  for (const auto& c : cases) {
    FrameBuffer b(c.capacity);
    std::vector<Observation> obs = {Obs(5, std::string(c.name_len, 'x'), 1, 'g')};
    EXPECT_EQ(EncodeObservationsBinbuf(obs, b), 0u) << c.what;
    EXPECT_EQ(b.size(), 0u) << c.what;
    // This buffer already holds a frame, so a partly written header would show. The 256-byte name
    // needs 282 bytes and would fit in 508, so here the length byte alone rules it out.
    EXPECT_EQ(EncodeObservationsBinbuf(obs, buf), 0u) << c.what;
    EXPECT_EQ(Bytes(buf), before) << c.what;
  }
  // A long name after good points ends the frame before it.
  std::vector<Observation> mixed = {Obs(5, "a", 1, 'g'), Obs(5, std::string(300, 'x'), 2, 'g'), Obs(5, "z", 3, 'g')};
  FrameBuffer b(kStreamFrameLimit);
  // The point z is not packed although it would fit: skipping the long name would make the count
  // useless as an offset.
  EXPECT_EQ(EncodeObservationsBinbuf(mixed, b), 1u);
  EXPECT_EQ(b.size(), 16u + 11);
}

}  // namespace
}  // namespace bp::aggregator
