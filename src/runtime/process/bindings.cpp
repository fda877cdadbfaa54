/*
 * Turns one option value into a namespace and a flat list of normalised addresses; the first bad
 * piece rejects the whole value.
 */
#include "runtime/process/bindings.h"

#include <algorithm>

#include "core/split.h"
#include "platform/net/ip_port.h"

namespace bp::process {

std::optional<Bindings> NormaliseBindingOption(std::string_view value, bool resolve) {
  Bindings b;
  std::string_view list = value;
  if (value.find('@') != std::string_view::npos) {
    auto parts = Split(value, "@(");
    // "ns@(a,b)" splits into "ns" and "a,b)", whose last bracket is then cut off; "ns@()" fails
    // the size check.
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < 2 || parts[1].back() != ')') return std::nullopt;
    b.ns = std::string(parts[0]);
    list = parts[1].substr(0, parts[1].size() - 1);
  }
  for (std::string_view piece : Split(list, ",")) {
    if (resolve) {
      std::vector<std::string> found = net::GetOrResolveBindStr(piece);
      if (found.empty()) return std::nullopt;
      // Sorting covers one piece's addresses only, so the pieces themselves keep their given
      // order.
      std::sort(found.begin(), found.end());
      b.bind.insert(b.bind.end(), found.begin(), found.end());
      continue;
    }
    std::string norm = net::GetBindStr(piece);
    if (norm.empty()) return std::nullopt;
    b.bind.push_back(std::move(norm));
  }
  if (b.bind.empty()) return std::nullopt;
  return b;
}

}  // namespace bp::process
