#pragma once
// A JSON string as Go's encoder writes it with HTML escaping turned off (the usage JSON keeps
// "<", ">" and "&" as they are). Pure.
#include <string>
#include <string_view>

namespace bp {

void AppendUsageJSONString(std::string* out, std::string_view s);

}  // namespace bp
