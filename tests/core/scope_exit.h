#pragma once
// Runs a clean-up when the enclosing scope ends, also when a failed ASSERT returns early. A
// test that leaves a thread, an async call or a child process waiting on something declares
// one right after starting it, so the clean-up (close what the waiter waits on, kill the
// child) runs before the waiter's own destructor joins or reaps: a failure ends the test at
// once instead of blocking in a destructor.
#include <utility>

namespace bp::testing {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace bp::testing
