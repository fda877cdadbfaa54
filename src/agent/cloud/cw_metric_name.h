#pragma once
// CloudWatch and RDS names ("AWS/DocDB", "CPUUtilization", "readIOsPS") in the agent's dotted,
// lower-case metric-name form. Only [a-z0-9_.] can come out, whatever the input; letter classes
// are ASCII and any other byte counts as a separator. Pure; thread-safe.
#include <string>
#include <string_view>

namespace bp::cloud {

// prefix, then "." and each converted part (namespace and name, or the name alone when the
// namespace is empty); "." only after a non-empty result. An upper-case letter starts a new
// word ("_") after a lower-case one, and at the last capital of an acronym that a lower-case
// letter follows, except a plural "s" at the very end ("IOPs" stays "iops"); "IOsPS" at the end
// of a part is one word. A run of separators gives one "_", none at the start or end of a part.
std::string CwToBPMetricName(std::string_view prefix, std::string_view ns, std::string_view name);

}  // namespace bp::cloud
