#pragma once
// The "binding" option: the addresses the monitored database listens on, optionally inside a
// namespace ("ns@(a,b)"), brought into one normal form. Pure; safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bp::process {

struct Bindings {
  std::vector<std::string> bind;  // normalised "ip:port" / "[ipv6]:port", in the given order
  std::string ns;                 // empty when the value had no namespace
};

// Nothing when the value is malformed, a piece is not an address and port (with resolve false)
// or there are no pieces. With resolve, a host name is looked up and every address found used,
// sorted.
std::optional<Bindings> NormaliseBindingOption(std::string_view value, bool resolve);

}  // namespace bp::process
