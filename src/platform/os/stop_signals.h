#pragma once
// Interrupt and terminate requests (SIGINT, SIGTERM) turned into values a task can wait for.
// The handler only writes the signal number to a close-on-exec self-pipe, and only while no
// earlier request is pending: the one-slot queue, where a request that arrives while one waits
// is dropped. Until Install runs the default handling applies (the process ends at once).
namespace bp::os {

// Installs the handlers (SA_RESTART) once per process; false when already installed or when the
// pipe or a handler cannot be set up.
bool InstallStopSignals();

// Blocks until a request is pending and returns its signal number. REQUIRES: InstallStopSignals.
// The request stays pending (later ones are dropped) until StopSignalHandled.
int WaitStopSignal();

// Lets the next request in.
void StopSignalHandled();

// "interrupt" for SIGINT, "terminated" for SIGTERM, else "signal <n>".
const char* StopSignalName(int signo);

}  // namespace bp::os
