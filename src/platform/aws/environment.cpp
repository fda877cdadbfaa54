/*
 * Wraps the process environment or a fixed map in one callable type, which Getenv reads with unset
 * and empty values merged.
 */
#include "platform/aws/environment.h"

#include <cstdlib>
#include <memory>

namespace bp::aws {

Env ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Env MapEnv(std::map<std::string, std::string> vars) {
  // Copies of the returned Env share this one map, which is const, so concurrent lookups need no
  // lock.
  auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
  return [shared](const std::string& name) -> std::optional<std::string> {
    auto it = shared->find(name);
    if (it == shared->end()) return std::nullopt;
    return it->second;
  };
}

std::string Getenv(const Env& env, const std::string& name) {
  if (!env) return {};
  return env(name).value_or(std::string());
}

}  // namespace bp::aws
