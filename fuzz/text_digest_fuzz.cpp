// Feeds arbitrary bytes to the query-text digester with the comment flag, under settings that
// reach every reader (a short maximal length, an insert column-strip expression, a protected
// literal), and checks the shape of the comment text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "queries/digest/text_digest.h"

namespace {

const bp::digest::Digester& Configured() {
  static bp::digest::Digester* d = [] {
    auto* x = new bp::digest::Digester();
    x->SetMaxLength(300);
    if (x->SetColumnStripRegexp("secret", {"insert"})) std::abort();
    if (x->SetPreserveLiteralRegexp(R"(x'[0-9a-f]*')")) std::abort();
    x->SetStopwords({"the"});
    return x;
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bp::digest::Digester& d = Configured();
  for (const bp::digest::Digester* each : {&d, static_cast<const bp::digest::Digester*>(&bp::digest::Default())}) {
    bp::digest::DigestResult r = each->Digest(text, bp::digest::kCommentFlag);
    if (!r.comments.empty()) {
      // "/* " + bodies taken from the scan buffer (at most M + 63 bytes) + a blank each + "*/".
      const size_t buffer = std::min(size, each->MaxLength() + bp::digest::kBufferSlack);
      if (r.comments.rfind("/* ", 0) != 0 || r.comments.size() < 5 ||
          r.comments.compare(r.comments.size() - 2, 2, "*/") != 0 || r.comments.size() > 2 * buffer + 5) {
        std::abort();
      }
    }
    if (r.digest.size() > each->MaxLength()) std::abort();
  }
  return 0;
}
