/*
 * Derives integer IDs from MD5 digests.
 */
#include "core/ident.h"

#include "core/md5.h"

namespace bp {

uint64_t IDFromString(std::string_view text) {
  Md5Digest d = Md5(text);
  uint64_t id = 0;
  // Bytes 0x90, 0x01 fold to 0x9001.
  for (int i = 0; i < 8; ++i) id = (id << 8) | d[static_cast<size_t>(i)];
  return id;
}

}  // namespace bp
