#pragma once
// Runs the agent binary (or another program) with given arguments and a given environment (nothing else inherited),
// and collects its standard output, standard error and exit status. The child is always reaped;
// a run that does not end within the limit is killed and reported as status -1.
#include <string>
#include <vector>

namespace bp::e2e {

struct RunResult {
  int status = -1;  // exit code, or -1 when killed or not started
  std::string out;
  std::string err;
};

RunResult RunBinary(const std::vector<std::string>& args, const std::vector<std::string>& env, int timeout_ms = 20000);
// The same for another program (argv[0] its path).
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeout_ms);

}  // namespace bp::e2e
