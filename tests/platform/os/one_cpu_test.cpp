#include "platform/os/one_cpu.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/chan.h"

namespace bp::os {
namespace {

// The processor `t` may run on, or -1 when it may run on none or several.
int OnlyCpu(pthread_t t) {
  cpu_set_t set;
  if (pthread_getaffinity_np(t, sizeof set, &set) != 0 || CPU_COUNT(&set) != 1) return -1;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) return i;
  return -1;
}

// Pinning changes the whole process, so it runs in a child of its own.
TEST(OneCpu, PinsEveryThreadToTheProcessorItRunsOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto fail = [](const char* what) {
          std::fprintf(stderr, "%s\n", what);
          std::exit(1);
        };
        cpu_set_t before;
        if (sched_getaffinity(0, sizeof before, &before) != 0) fail("sched_getaffinity");
        // A thread that runs before the pinning, the way the log writer or a signal listener does.
        std::promise<void> release;
        std::thread early([f = release.get_future()]() mutable { f.wait(); });
        Result<int> cpu = PinToCurrentCpu();
        if (!cpu.ok()) fail(cpu.error().message().c_str());
        if (!CPU_ISSET(*cpu, &before)) fail("a processor outside the allowed set");
        if (OnlyCpu(pthread_self()) != *cpu) fail("the calling thread is not on the processor");
        if (OnlyCpu(early.native_handle()) != *cpu) fail("a thread started before is not pinned");
        int later_cpu = -2;
        std::thread later([&] { later_cpu = OnlyCpu(pthread_self()); });
        later.join();
        if (later_cpu != *cpu) fail("a thread started after is not pinned");
        if (chan_detail::SpinPays()) fail("the channels still spin on one processor");
        release.set_value();
        early.join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace bp::os
