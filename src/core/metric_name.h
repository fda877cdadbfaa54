#pragma once
// Texts from outside (database, collection, agent, endpoint names) made safe as metric-name parts.
// Pure functions; thread-safe.
#include <string>
#include <string_view>

namespace bp {

// Keeps '0'-'9', '?', 'a'-'z', lower-cases 'A'-'Z'; any other byte becomes one '_', dropped at
// the start and after another '_'. The result never starts with '_' nor holds "__"; it may be empty.
std::string ScrubMetricNameComponent(std::string_view s);

// Every maximal run of ASCII digits becomes one '?'.
std::string DigestNumbers(std::string_view s);

}  // namespace bp
