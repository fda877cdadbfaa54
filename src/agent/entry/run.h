#pragma once
// The agent's entry: makes every queue that crosses subsystems, the size tickers and the orderly
// stop, runs the configuration start-up, starts the long-running tasks in their fixed order,
// connects to the database, starts the collectors and then waits for the process to end (through
// the orderly stop, a fatal exit or a panic).
#include <string>
#include <vector>

namespace bp::entry {

// Runs the agent with the command-line arguments (without the program name). Returns only
// through the process exit.
void Run(const std::vector<std::string>& args);

}  // namespace bp::entry
