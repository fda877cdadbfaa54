#pragma once
// Cutting a text at every occurrence of a separator, as Go's strings.Split does for a non-empty
// separator: n separators give n+1 pieces, empty ones included, and "" gives one empty piece.
// Pure; safe from any thread. The pieces view `s` and live no longer than it.
#include <string_view>
#include <vector>

namespace bp {

// REQUIRES: `sep` is not empty (an empty one yields `s` whole, as a single piece).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

}  // namespace bp
