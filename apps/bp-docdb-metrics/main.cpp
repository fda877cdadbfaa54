// The program: runs the agent's entry under the process's panic catcher.
#include <string>
#include <vector>

#include "agent/entry/run.h"
#include "platform/mongo/shared_counters.h"
#include "runtime/process/fatal.h"
#include "runtime/process/tasks.h"

int main(int argc, char** argv) {
  bp::mongo::UnlinkSharedCounters();
  bp::process::InstallTaskGuard();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  bp::process::RunCatchingPanic([&] { bp::entry::Run(args); });
  return 0;
}
