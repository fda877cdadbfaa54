#pragma once
// Command and reply documents for tests, written as JSON with their key order kept. Integers
// become int32 when they fit and int64 otherwise; {"$numberLong": "n"} is an int64,
// {"$binary": "bytes"} binary data holding those bytes as they stand, {"$date": ms} a date.
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/mongo/value.h"

namespace bp::testing {

inline mongo::Value FromJson(const nlohmann::ordered_json& j) {
  using mongo::Value;
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null: return Value::Null();
    case nlohmann::ordered_json::value_t::boolean: return Value::Bool(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned: {
      int64_t v = j.get<int64_t>();
      if (v >= INT32_MIN && v <= INT32_MAX) return Value::Int32(static_cast<int32_t>(v));
      return Value::Int64(v);
    }
    case nlohmann::ordered_json::value_t::number_float: return Value::Double(j.get<double>());
    case nlohmann::ordered_json::value_t::string: return Value::String(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      Value a = Value::Array();
      for (const auto& item : j) a.Push(FromJson(item));
      return a;
    }
    case nlohmann::ordered_json::value_t::object: {
      if (j.size() == 1 && j.contains("$numberLong")) return Value::Int64(std::stoll(j["$numberLong"].get<std::string>()));
      if (j.size() == 1 && j.contains("$binary")) return Value::Binary(j["$binary"].get<std::string>());
      if (j.size() == 1 && j.contains("$date")) return Value::DateTime(j["$date"].get<int64_t>());
      Value d = Value::Doc();
      for (const auto& [k, v] : j.items()) d.Append(k, FromJson(v));
      return d;
    }
    default: return Value::Null();
  }
}

inline mongo::Value Doc(std::string_view json) { return FromJson(nlohmann::ordered_json::parse(json)); }

}  // namespace bp::testing
