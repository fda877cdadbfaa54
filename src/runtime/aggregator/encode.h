#pragma once
// The two wire forms the aggregator agent reads: one text line per point, and big-endian binary
// frames of points of one sample. Pure functions over caller-owned buffers; thread-safe.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/sample.h"

namespace bp::aggregator {

// Frame limits: one datagram, and one write on a stream.
inline constexpr size_t kPacketFrameLimit = 508;
inline constexpr size_t kStreamFrameLimit = 7735;
inline constexpr size_t kFrameHeaderSize = 16;
// A point takes this much beside its name; a name is at most 255 bytes (one length byte).
inline constexpr size_t kPointOverhead = 10;
inline constexpr size_t kMaxFrameName = 255;

// Appends "[host ]name value type" without a line end: the host in decimal, left out when 0; for
// 'c', 'd' and 'g' the value in shortest plain decimal, for 't' the nanoseconds as microseconds
// with "us". Any other type letter throws bp::process::Panic("unimplemented type <letter>").
void EncodeObservation(const Observation& o, std::string& buf);

// A frame buffer of fixed capacity, allocated once and reused for every frame.
class FrameBuffer {
 public:
  explicit FrameBuffer(size_t capacity) : cap_(capacity), data_(new uint8_t[capacity]) {}
  size_t capacity() const { return cap_; }
  size_t size() const { return size_; }
  const uint8_t* data() const { return data_.get(); }
  std::span<const char> bytes() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

 private:
  friend size_t EncodeObservationsBinbuf(std::span<const Observation> obs, FrameBuffer& buf);
  size_t cap_;
  size_t size_ = 0;
  std::unique_ptr<uint8_t[]> data_;
};

// Writes one frame holding the longest prefix of `obs` that fits within the buffer's capacity
// and gives the number of points taken. 0 when not even the first point fits, or when its name
// is longer than 255 bytes and so cannot be written in the length byte; the buffer is then left
// unchanged. The header's host and time stamp are the first point's: callers pass the points
// of one sample.
size_t EncodeObservationsBinbuf(std::span<const Observation> obs, FrameBuffer& buf);

}  // namespace bp::aggregator
