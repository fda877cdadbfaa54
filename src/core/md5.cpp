#include "core/md5.h"

#include <openssl/md5.h>

namespace bp {

Md5Digest Md5(std::string_view data) {
  Md5Digest out{};
  // The one-shot MD5 is deprecated in OpenSSL 3 in favour of EVP, which costs a context
  // allocation per call; identifiers are hashed on hot paths, so keep the direct call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  MD5(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
#pragma GCC diagnostic pop
  return out;
}

}  // namespace bp
