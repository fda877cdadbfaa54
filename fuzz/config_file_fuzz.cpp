// The configuration-file path of option parsing: the bytes of one file decoded as a document and
// every member value turned into an option text. Must never crash, whatever the bytes: a deep
// value, a NUL, bad syntax and a top-level value that is not an object are errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/options/json_document.h"
#include "runtime/options/sources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json doc;
  try {
    doc = bp::options::ParseJsonDocument(text);
  } catch (const nlohmann::json::exception& e) {
    (void)bp::options::JsonErrorText(e);
    return 0;
  }
  if (!doc.is_object()) return 0;
  for (auto it = doc.begin(); it != doc.end(); ++it) (void)bp::options::JsonMemberText(it.value());
  return 0;
}
