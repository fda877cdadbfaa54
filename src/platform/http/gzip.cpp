/*
 * Packs and unpacks whole gzip buffers with zlib, keeping no state between calls.
 */
#include "platform/http/gzip.h"

#include <zlib.h>

namespace bp::http {

Result<std::string> Gzip(std::string_view data, int level) {
  z_stream zs{};
  // 15 is the largest window; adding 16 selects gzip framing instead of zlib's.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::New("gzip: invalid compression level: " + std::to_string(level));
  }
  std::string out;
  // deflateBound gives the worst-case size, so a single Z_FINISH call can complete the stream; the
  // surplus is cut off afterwards.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error::New("gzip: compression failed");
  return out;
}

Result<std::string> Gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Error::New("gzip: invalid header");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Input that stops early is first used up; the next call can make no progress and returns
    // Z_BUF_ERROR.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Error::New(rc == Z_BUF_ERROR ? "unexpected EOF" : "gzip: invalid header");
    }
    // avail_out is the unused rest: 384 left of 16384 appends 16000 bytes.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace bp::http
