#pragma once
// Waiting, without a fixed sleep, until a condition about other threads holds: the test fails
// (fatally for the calling function) when it has not held after ten seconds. Polls every 2 ms,
// so a long wait leaves the processor to the threads it waits for.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace bp::testing {

template <class Pred>
void Eventually(Pred pred) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "condition never held";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace bp::testing
