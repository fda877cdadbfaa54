#pragma once
// Bodies and result holders shared by the service operations: JSON maps written as Go writes
// them, and Go's decoding of map replies. Pure helpers, safe from any thread.
#include <cstdint>
#include <map>
#include <string>

#include "core/error.h"
#include "service/api/types.h"
#include "service/api/records.h"

namespace bp::api {

using StringMap = std::map<std::string, std::string>;

Body JsonBody(const StringMap& m);
// Go's map[string]string decoding: null leaves the map as it is; other kinds are errors.
Into MapInto(StringMap* out);
Into IntMapInto(std::map<std::string, int64_t>* out);

// A record (or list of records) as the JSON body.
template <class T>
Body RecordBody(const T& r) {
  return Body::Json(Encode(r));
}

// A reply decoded into a record: unknown members ignored, null leaves it as it is.
template <class T>
Into RecordInto(T* out) {
  return Into::Json([out](std::string_view body) -> Error {
    auto v = text::Parse(body);
    if (!v.ok()) return v.error();
    return Read(*v, *out);
  });
}

// A reply decoded into a list of records.
template <class T>
Into ListInto(std::vector<T>* out) {
  return Into::Json([out](std::string_view body) -> Error {
    auto v = text::Parse(body);
    if (!v.ok()) return v.error();
    if (v->is_null()) return {};
    if (!v->is_array()) return Error::New("json: cannot unmarshal " + text::JsonKind(*v) + " into Go value of type []T");
    for (const auto& e : *v) {
      T r{};
      if (Error err = Read(e, r)) return err;
      out->push_back(std::move(r));
    }
    return {};
  });
}

}  // namespace bp::api
