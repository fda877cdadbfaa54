// BSON from outside (a server's reply, the capture agent's command bytes) on arbitrary bytes:
// the nesting bound and structure check, then every read of the value the agent makes. Each
// input must end as an error or as a value that reads within its bytes and encodes back to
// exactly the input, never crash, read out of bounds or run away.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mongo/field_reader.h"
#include "platform/mongo/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using bp::mongo::Kind;
  using bp::mongo::Value;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = bp::mongo::DecodeBson(bytes);
  if (!decoded.ok()) return 0;
  if (bp::mongo::EncodeBson(*decoded) != bytes) std::abort();
  (void)decoded->ToJson();
  // Every value at every level, with a stack of our own, as the agent's walks read them.
  std::vector<Value> pending{*decoded};
  Value rebuilt_top = Value::Doc();
  for (const auto& f : decoded->fields()) rebuilt_top.Append(f.key, f.value);
  if (bp::mongo::EncodeBson(rebuilt_top) != bytes) std::abort();
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    switch (v.kind()) {
      case Kind::Document: {
        (void)v.FirstKey();
        for (const auto& f : v.fields()) {
          (void)v.Find(f.key);
          pending.push_back(f.value);
        }
        int64_t i = 0;
        std::string s;
        bool b = false;
        Value sub;
        (void)bp::mongo::FieldReader(v).Int("a", i).Str("b", s).Bool("c", b).Sub("d", sub).error();
        break;
      }
      case Kind::Array:
        for (const auto& item : v.items()) pending.push_back(item);
        break;
      default:
        (void)v.string_value();
        (void)v.int_value();
        (void)v.double_value();
        (void)v.bool_value();
        (void)v.binary_subtype();
        break;
    }
  }
  return 0;
}
