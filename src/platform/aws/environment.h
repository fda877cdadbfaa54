#pragma once
// The environment as the AWS layer reads it, behind a seam so tests hand in a fixed map
// instead of changing the process environment. A lookup must be safe from any thread.
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace bp::aws {

using Env = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv); nothing is copied.
Env ProcessEnv();
// A fixed environment; names not in the map are unset.
Env MapEnv(std::map<std::string, std::string> vars);
// The variable's value, empty when unset.
std::string Getenv(const Env& env, const std::string& name);

}  // namespace bp::aws
