/*
 * Routes task bodies through RunCatchingPanic by installing it as the guard, which needs a plain
 * function, not a template.
 */
#include "runtime/process/tasks.h"

#include "runtime/process/fatal.h"

namespace bp::process {
namespace {

void CatchingPanic(const std::function<void()>& body) { RunCatchingPanic(body); }

}  // namespace

void InstallTaskGuard() { SetTaskGuard(CatchingPanic); }

void Go(std::string name, std::function<void()> body) { StartTask(std::move(name), std::move(body)).detach(); }

}  // namespace bp::process
