/*
 * Encodes string maps as JSON bodies and builds decoders that fill a caller's map from a JSON
 * object reply. A decoder keeps only the pointer it was given, so the map must outlive the
 * request.
 */
#include "service/api/json.h"

#include "core/text/json.h"

namespace bp::api {
namespace {

Error Unmarshal(const nlohmann::json& v, const char* go_type) {
  return Error::New("json: cannot unmarshal " + text::JsonKind(v) + " into Go value of type " + go_type);
}

}  // namespace

Body JsonBody(const StringMap& m) {
  text::Writer w;
  w.StringMap(m);
  return Body::Json(w.Finish());
}

Into MapInto(StringMap* out) {
  return Into::Json([out](std::string_view body) -> Error {
    auto j = text::Parse(body);
    if (!j.ok()) return j.error();
    if (j->is_null()) return {};
    if (!j->is_object()) return Unmarshal(*j, "map[string]string");
    for (const auto& [k, v] : j->items()) {
      if (v.is_null()) continue;
      // Entries merge into the map as they are read, so those before a member of the wrong kind
      // remain when the error is returned.
      if (!v.is_string()) return Unmarshal(v, "string");
      (*out)[k] = v.get<std::string>();
    }
    return {};
  });
}

Into IntMapInto(std::map<std::string, int64_t>* out) {
  return Into::Json([out](std::string_view body) -> Error {
    auto j = text::Parse(body);
    if (!j.ok()) return j.error();
    if (j->is_null()) return {};
    if (!j->is_object()) return Unmarshal(*j, "map[string]int");
    for (const auto& [k, v] : j->items()) {
      if (v.is_null()) continue;
      // Holds for signed and unsigned numbers but not for floats, so 3 passes and 3.0 is an error.
      if (!v.is_number_integer()) return Unmarshal(v, "int");
      (*out)[k] = v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>();
    }
    return {};
  });
}

}  // namespace bp::api
