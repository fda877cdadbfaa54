/*
 * Checks how the process ends on a fatal error or an uncaught panic: the text written to stderr
 * and the exit status. A scoped catcher turns each exit into an ExitCalled exception, so a test
 * reads the status instead of dying with it. The fixture also installs a manual clock, which makes
 * the time stamp in every expected line constant. Log level, watchdog delay and exit function are
 * process-wide, so tests set them before the call under test.
 */
#include "runtime/process/fatal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/process_exit.h"
#include "runtime/log/log_capture.h"
#include "runtime/process/panic.h"

namespace bp::process {
namespace {

using testing::StderrCapture;
using testing::TempDir;

constexpr const char* kStamp = "2023/11/14 22:13:20 ";
std::string Pid() { return "pid[" + std::to_string(log::Pid()) + "] "; }

class FatalTest : public ::testing::Test {
 protected:
  FatalTest() : scoped_(&clock_) {}
  // The watchdog test shortens this process-wide delay to 20 ms; setting it back here keeps that
  // from reaching later tests, even when an assertion returns early.
  ~FatalTest() override { process::SetFatalWatchdogDelay(std::chrono::seconds(5)); }

  // Runs f and returns the status carried by ExitCalled. If f returns normally, the test is marked
  // failed and gets -1, which matches no expected status. Other exceptions pass through.
  template <class F>
  int ExitCodeOf(F&& f) {
    try {
      f();
    } catch (const ExitCalled& e) {
      return e.code;
    }
    ADD_FAILURE() << "the process did not end";
    return -1;
  }

  // Declared before scoped_, which takes its address: members are built in this order and
  // destroyed in reverse, so the clock outlives its user.
  ManualClock clock_;
  ScopedClock scoped_;
  ScopedExitCatcher exits_;
};

TEST_F(FatalTest, FatalLinesCarryThePidAtEveryLevelAndEndWithTheStatus) {
  struct Case {
    log::LogLevel level;
    int status;
    std::string want;
  };
  // Levels 4 and 1 must print the same line. Level 0 silences the text but must still end the
  // process, here with status 7.
  for (const Case& c : {Case{4, 2, "[FATAL] " + Pid() + "no database connection: refused\n"},
                        Case{1, 3, "[FATAL] " + Pid() + "no database connection: refused\n"}, Case{0, 7, ""}}) {
    SCOPED_TRACE(c.status);
    StderrCapture capture;
    log::SetLevel(c.level);
    EXPECT_EQ(ExitCodeOf([&] { process::Fatalln(c.status, "no database connection:", "refused"); }), c.status);
    EXPECT_EQ(capture.Text(), c.want.empty() ? "" : kStamp + c.want);
  }
  StderrCapture capture;
  log::SetLevel(3);
  EXPECT_EQ(ExitCodeOf([] { process::Fatalf(31, "restart detected (uptime %d)", 12); }), 31);
  EXPECT_EQ(capture.Text(), std::string(kStamp) + "[FATAL] " + Pid() + "restart detected (uptime 12)\n");
}

// A log file that blocks (a pipe nobody reads) must not keep the process alive: the watchdog
// ends it with the same status.
TEST_F(FatalTest, WatchdogEndsTheProcessWhenTheLineBlocks) {
  TempDir dir;
  const std::string fifo = dir.File("stuck.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end is opened first because a non-blocking open of a FIFO for writing fails while no
  // reader exists.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  StderrCapture capture;
  ASSERT_FALSE(log::UseLogfile(fifo));
  int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  std::string block(4096, 'z');
  // The non-blocking filler writes until the pipe has no room and write returns -1. After that, a
  // blocking write of the log line has to wait for a reader.
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  ::close(filler);

  std::promise<int> first_exit;
  std::atomic<int> exits{0};
  SetExitFunction([&](int code) {
    // Both the watchdog and the released fatal call end up here. Only the first may set the
    // promise, since a second set_value would throw.
    if (exits.fetch_add(1) == 0) first_exit.set_value(code);
    throw ExitCalled{code};
  });
  process::SetFatalWatchdogDelay(std::chrono::milliseconds(20));
  std::thread fatal([] {
    try {
      process::Fatalln(4, "bad proxy:", "x");
    } catch (const ExitCalled&) {
    }
  });
  auto got = first_exit.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(got.get(), 4);

  // Drain the pipe so the blocked line completes and the fatal call can end too.
  char buf[65536];
  std::string drained;
  // The second exit can come only after the log line gets through, so reading goes on until both
  // are counted. An empty pipe gives -1 and the loop just tries again.
  while (exits.load() < 2) {
    ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) drained.append(buf, static_cast<size_t>(n));
    std::this_thread::yield();
  }
  fatal.join();
  ::close(reader);
  log::ResetForTesting();
  EXPECT_EQ(exits.load(), 2);
}

void RaisesAPanic() { throw process::Panic("index out of range [3] with length 3"); }

TEST_F(FatalTest, CatchPanicLogsValueAndStackAndEndsWith125) {
  StderrCapture capture;
  EXPECT_EQ(ExitCodeOf([] { process::RunCatchingPanic(RaisesAPanic); }), 125);
  const std::string text = capture.Text();
  // The head ends in a space because the stack starts on the same line as the panic value.
  const std::string head = std::string(kStamp) + "[FATAL] " + Pid() + "PANIC: index out of range [3] with length 3 ";
  ASSERT_EQ(text.substr(0, head.size()), head);
  EXPECT_GT(text.size(), head.size() + 10);  // the stack follows
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(FatalTest, CatchPanicTakesAnyExceptionAndIgnoresExits) {
  {
    StderrCapture capture;
    EXPECT_EQ(ExitCodeOf([] { process::RunCatchingPanic([] { throw std::runtime_error("bad state"); }); }), 125);
    EXPECT_NE(capture.Text().find("] PANIC: bad state "), std::string::npos);
  }
  {
    StderrCapture capture;
    // An orderly exit inside the task is not a panic.
    EXPECT_EQ(ExitCodeOf([] { process::RunCatchingPanic([] { ExitProcess(0); }); }), 0);
    EXPECT_EQ(capture.Text(), "");
  }
  {
    StderrCapture capture;
    // As with Fatalln, level 0 removes the text and leaves the status at 125.
    log::SetLevel(0);
    EXPECT_EQ(ExitCodeOf([] { process::RunCatchingPanic(RaisesAPanic); }), 125);
    EXPECT_EQ(capture.Text(), "");
  }
  process::CatchPanic();  // no exception in flight: nothing happens
}

TEST(Panic, RecordsWhereItWasRaised) {
  try {
    RaisesAPanic();
  } catch (const process::Panic& p) {
    // PanicValue and PanicStack take an exception_ptr, so they are called inside the handler,
    // where current_exception is not null.
    EXPECT_EQ(process::PanicValue(std::current_exception()), "index out of range [3] with length 3");
    std::string stack = p.stack();
    EXPECT_GE(std::count(stack.begin(), stack.end(), '\n'), 2) << stack;
    EXPECT_EQ(process::PanicStack(std::current_exception()), stack);
  }
}

}  // namespace
}  // namespace bp::process
