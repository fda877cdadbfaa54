#include "core/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

namespace bp {
namespace {

std::string ThisThreadName() {
  char buf[64] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// The kernel refuses a name above 15 bytes outright, which would leave the thread unnamed:
// both the task's own name and a rename keep the first 15 bytes instead.
TEST(TaskTest, ThreadsCarryTheFirstFifteenBytesOfTheirNames) {
  struct Case {
    std::string task_name;
    std::string rename;  // empty: no rename in the body
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"ticker", "", "ticker"},
           {"a-task-name-far-too-long", "", "a-task-name-far"},
           {"tagSource", "tagsource", "tagsource"},
           {"short", "renamed-beyond-the-limit", "renamed-beyond-"},
       }) {
    std::string seen;
    Task t = StartTask(c.task_name, [&] {
      if (!c.rename.empty()) NameThisThread(c.rename);
      seen = ThisThreadName();
    });
    t.join();
    EXPECT_EQ(seen, c.want) << c.task_name << " / " << c.rename;
  }
}

}  // namespace
}  // namespace bp
