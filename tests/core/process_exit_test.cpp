#include "core/process_exit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>

namespace bp {
namespace {

// Every hook runs before the process ends, the logger's first and the added ones in their order,
// each once; the exit code is the one given.
TEST(ExitProcessDeathTest, RunsEveryHookInOrderBeforeTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        AddBeforeExitHook([] { std::fputs("second ", stderr); });
        SetBeforeExitHook([] { std::fputs("first ", stderr); });
        AddBeforeExitHook([] { std::fputs("third.", stderr); });
        ExitProcess(3);
      },
      ::testing::ExitedWithCode(3), "first second third\\.");
}

#if defined(__SANITIZE_ADDRESS__)
// The process ends by _exit, which skips LeakSanitizer's check at exit: ExitProcess runs the check
// itself, so a leak in the sanitizer build of the agent fails its run. What is still reachable
// (kept until the end on purpose) is no leak.
TEST(ExitProcessDeathTest, TheSanitizerBuildChecksForLeaksBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto failed = [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); };
  EXPECT_EXIT(
      {
        static auto* kept = new int[16];  // reachable through a static: not reported
        kept[0] = 1;
        volatile int* lost = new int[8];
        lost[0] = 1;
        lost = nullptr;
        ExitProcess(0);
      },
      failed, "LeakSanitizer: detected memory leaks");
  EXPECT_EXIT(
      {
        static auto* kept = new int[16];
        kept[0] = 1;
        ExitProcess(0);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace bp
