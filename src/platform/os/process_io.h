#pragma once
// This process's id, its environment, and unbuffered writes to its standard output and error: for texts that must
// reach the descriptor even when the process ends at once afterwards (no stdio buffer to lose).
// Thread-safe; callers that must not interleave their texts serialise their own calls.
#include <string>
#include <string_view>
#include <vector>

namespace bp::os {

// The id of the process (asked each time: a forked child has its own).
int ProcessId();

// The process's environment as "NAME=value" entries, in the order the system keeps them.
std::vector<std::string> Environment();

// Writes all of `text`, continuing short and interrupted writes; a failing descriptor loses the
// rest without a word (there is nowhere left to say it).
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

}  // namespace bp::os
