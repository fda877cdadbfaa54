// The capture agent's stream decoder on arbitrary bytes: it must end every input with an
// error or records, never crash, read out of bounds, overflow or run away. Odd-sized inputs
// are handed over in small pieces so that message assembly across reads is covered too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/gob/decoder.h"
#include "queries/link/sample_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t chunk = size % 2 ? 1 + size % 5 : SIZE_MAX;
  bp::gob::Decoder dec(bp::gob::BytesReader(bytes, chunk));
  for (int i = 0; i < 100000; i++) {
    bp::api::QuerySample s;
    if (bp::link::DecodeSample(dec, s)) break;
  }
  return 0;
}
