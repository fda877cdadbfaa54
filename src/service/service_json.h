#pragma once
// Bodies and result holders shared by the service operations: JSON maps written as Go writes
// them, and Go's decoding of map replies. Pure helpers, safe from any thread.
#include <cstdint>
#include <map>
#include <string>

#include "core/error.h"
#include "service/api_types.h"

namespace bp::api {

using StringMap = std::map<std::string, std::string>;

Body JsonBody(const StringMap& m);
// Go's map[string]string decoding: null leaves the map as it is; other kinds are errors.
Into MapInto(StringMap* out);
Into IntMapInto(std::map<std::string, int64_t>* out);

}  // namespace bp::api
