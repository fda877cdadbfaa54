#pragma once
// Runs the agent binary (or another program) with given arguments and a given environment (nothing else inherited
// but the sanitizer options), and collects its standard output, standard error and exit status. The child is
// always reaped; a run that does not end within the limit is killed and reported as status -1.
#include <cstdlib>
#include <string>
#include <vector>

namespace bp::e2e {

struct RunResult {
  int status = -1;  // exit code, or -1 when killed or not started
  std::string out;
  std::string err;
};

// `env` with the sanitizer options of this process added, so that a sanitizer build of the agent
// runs with the settings of the test run (its suppressions among them) and not the tool's defaults.
inline std::vector<std::string> WithSanitizerOptions(std::vector<std::string> env) {
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

RunResult RunBinary(const std::vector<std::string>& args, const std::vector<std::string>& env, int timeout_ms = 20000);
// The same for another program (argv[0] its path).
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeout_ms);

}  // namespace bp::e2e
