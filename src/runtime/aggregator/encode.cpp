/*
 * Encodes observations for the aggregator, either one at a time as appended text or as a binary
 * frame that holds as many leading observations as fit.
 */
#include "runtime/aggregator/encode.h"

#include <bit>
#include <cstring>

#include "core/text/gotext.h"
#include "runtime/process/panic.h"

namespace bp::aggregator {
namespace {

// Fills from the last byte backwards, so 0x0102 in two bytes is stored as 01 02.
void PutBE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
}

}  // namespace

void EncodeObservation(const Observation& o, std::string& buf) {
  if (o.Host != 0) {
    buf += std::to_string(o.Host);
    buf += ' ';
  }
  buf += o.Name;
  buf += ' ';
  switch (o.Type) {
    case 'c':
    case 'd':
    case 'g':
      buf += text::FormatFloatFixed(o.Value);
      break;
    case 't':
      // The value is divided by 1000 for the text form: 1500 is written as 1.5 with the suffix.
      buf += text::FormatFloatFixed(o.Value / 1000);
      buf += "us";
      break;
    default:
      throw process::Panic(std::string("unimplemented type ") + o.Type);
  }
  buf += ' ';
  buf += o.Type;
}

size_t EncodeObservationsBinbuf(std::span<const Observation> obs, FrameBuffer& buf) {
  size_t total = kFrameHeaderSize;
  size_t n = 0;
  // Sizes the frame before writing, since the header holds both the total length and the count.
  for (const Observation& o : obs) {
    // A name the length byte cannot hold is refused like a point that does not fit, rather
    // than written with a wrapped length that would corrupt the rest of the frame.
    if (o.Name.size() > kMaxFrameName) break;
    size_t need = kPointOverhead + o.Name.size();
    // The count field has two bytes, hence the 0xffff limit.
    if (total + need > buf.capacity() || n == 0xffff) break;
    total += need;
    ++n;
  }
  if (n == 0) return 0;

  uint8_t* p = buf.data_.get();
  PutBE(p, total, 2);
  PutBE(p + 2, n, 2);
  // Host and timestamp come from the first observation alone and stand for the whole frame.
  PutBE(p + 4, obs[0].Host, 8);
  PutBE(p + 12, obs[0].Timestamp.seconds(), 4);
  p += kFrameHeaderSize;
  for (size_t i = 0; i < n; ++i) {
    const Observation& o = obs[i];
    PutBE(p, std::bit_cast<uint64_t>(o.Value), 8);
    p[8] = static_cast<uint8_t>(o.Type);
    p[9] = static_cast<uint8_t>(o.Name.size());
    std::memcpy(p + kPointOverhead, o.Name.data(), o.Name.size());
    p += kPointOverhead + o.Name.size();
  }
  buf.size_ = total;
  return n;
}

}  // namespace bp::aggregator
