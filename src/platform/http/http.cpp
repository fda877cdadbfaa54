/*
 * Finds a reply header by walking the list, comparing lengths before letters and ignoring case.
 */
#include "platform/http/http.h"

#include <strings.h>

namespace bp::http {

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
  }
  return {};
}

}  // namespace bp::http
