#pragma once
// Replacing a placeholder such as "{RUNDIR}" inside a path, with the result cleaned. Pure.
#include <string>
#include <string_view>
#include <vector>

namespace bp::options {

// The path unchanged when `part` is empty or absent; otherwise the text before its first
// occurrence, the replacement and the text after, joined by "/" (empty pieces left out) and
// cleaned: "//" becomes "/", "." elements go, "x/.." goes, and so does a final "/".
std::string ReplacePathPart(std::string_view path, std::string_view part, std::string_view replacement);

// ReplacePathPart on each path, in a new list.
std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths, std::string_view part,
                                              std::string_view replacement);

}  // namespace bp::options
