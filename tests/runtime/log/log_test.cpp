#include "runtime/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/process_exit.h"
#include "runtime/log/log_capture.h"
#include "runtime/process/panic.h"

namespace bp::log {
namespace {

using testing::StderrCapture;
using testing::TempDir;

// 1700000000 is 2023-11-14 22:13:20 UTC, the ManualClock's default start.
constexpr const char* kStamp = "2023/11/14 22:13:20 ";

std::string Pid() { return "pid[" + std::to_string(log::Pid()) + "] "; }

struct LineCase {
  const char* name;
  log::LogLevel configured;
  void (*call)();
  std::string want;  // after the time stamp; empty: nothing written
};

TEST(Log, LineFormatsAtEachLevel) {
  const std::string pid = Pid();
  const std::vector<LineCase> cases = {
      {"info line at default level", 4, [] { log::Println("checkin OK"); }, "[INFO] " + pid + "checkin OK\n"},
      {"warning below info has no pid", 3, [] { log::Warnf("can't report config to API: %s", "timeout"); },
       "[WARN] can't report config to API: timeout\n"},
      {"info filtered at warn", 3, [] { log::Println("hidden"); }, ""},
      {"plain form blanks only between non-texts", 4, [] { log::Print("a", 1, 2, "b", "c", 3.5); },
       "[INFO] " + pid + "a1 2bc3.5\n"},
      {"line form blanks between all", 4, [] { log::Println("a", 1, "b"); }, "[INFO] " + pid + "a 1 b\n"},
      {"debug at debug level", 6, [] { log::Debugln("x", 1); }, "[DEBUG] " + pid + "x 1\n"},
      {"debug filtered at info", 4, [] { log::Debugf("x"); }, ""},
      {"verbose and error only through Write", 5, [] { log::Writef(5, "v%d", 1); }, "[VERBOSE] " + pid + "v1\n"},
      {"Write with level 2 at level 4", 4, [] { log::Writeln(2, "boom"); }, "[ERROR] " + pid + "boom\n"},
      {"Write above the configured level", 4, [] { log::Write(5, "no"); }, ""},
      {"level 0 writes nothing", 0, [] { log::Warnln("no"); }, ""},
      {"line form keeps a single line end", 4, [] { log::Println("ends\n"); }, "[INFO] " + pid + "ends\n"},
      {"formatted text gets a line end", 2, [] { log::Writef(2, "no end"); }, "[ERROR] no end\n"},
      {"formatted text with its own line end", 3, [] { log::Warnf("one\n"); }, "[WARN] one\n"},
  };
  ManualClock clock;
  ScopedClock scoped(&clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    log::SetLevel(c.configured);
    c.call();
    EXPECT_EQ(capture.Text(), c.want.empty() ? "" : kStamp + c.want);
  }
}

TEST(Log, SetLevelClampsAndSourcePositionOnlyAtSeven) {
  ManualClock clock;
  ScopedClock scoped(&clock);
  StderrCapture capture;
  log::SetLevel(9);
  EXPECT_EQ(log::Level(), 6);
  // clang-format off
  log::Debugln("here"); const int line = __LINE__;
  // clang-format on
  EXPECT_EQ(capture.Text(),
            std::string(kStamp) + "log_test.cpp:" + std::to_string(line) + ": [DEBUG] " + Pid() + "here\n");

  log::SetLevel(6);
  log::Printf("plain");
  EXPECT_EQ(capture.Text().substr(capture.Text().find('\n') + 1), std::string(kStamp) + "[INFO] " + Pid() + "plain\n");

  log::SetLevel(-1);
  EXPECT_EQ(log::Level(), 0);
}

TEST(Log, LevelNames) {
  const char* names[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(log::LevelName(i), names[i]);
  EXPECT_THROW(log::LevelName(8), process::Panic);
  EXPECT_THROW(log::LevelName(-1), process::Panic);
}

TEST(Log, FatalFamilyEndsWithStatusOneEvenWhenNothingIsWritten) {
  ManualClock clock;
  ScopedClock scoped(&clock);
  ScopedExitCatcher exits;
  {
    StderrCapture capture;
    try {
      log::Fatalf("cannot open %q", "x");
      FAIL() << "returned";
    } catch (const ExitCalled& e) {
      EXPECT_EQ(e.code, 1);
    }
    EXPECT_EQ(capture.Text(), std::string(kStamp) + "[FATAL] " + Pid() + "cannot open \"x\"\n");
  }
  {
    StderrCapture capture;
    log::SetLevel(0);
    try {
      log::Fatalln("quiet");
      FAIL() << "returned";
    } catch (const ExitCalled& e) {
      EXPECT_EQ(e.code, 1);
    }
    EXPECT_EQ(capture.Text(), "");
  }
}

TEST(Log, UseLogfileFailureKeepsStandardError) {
  ManualClock clock;
  ScopedClock scoped(&clock);
  TempDir dir;
  StderrCapture capture;
  Error err = log::UseLogfile(dir.File("missing/agent.log"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + dir.File("missing/agent.log") + ": no such file or directory");
  log::Println("still here");
  EXPECT_EQ(capture.Text(), std::string(kStamp) + "[INFO] " + Pid() + "still here\n");
}

TEST(Log, UseLogfileSendsLinesToTheFileOnly) {
  ManualClock clock;
  ScopedClock scoped(&clock);
  TempDir dir;
  StderrCapture capture;
  ASSERT_FALSE(log::UseLogfile(dir.File("agent.log"), log::Options{.MaxSize = 1000000, .MaxBackups = 5}));
  log::Logger logger;
  logger.Warnf("status %d", 503);
  EXPECT_EQ(capture.Text(), "");
  EXPECT_EQ(testing::ReadFile(dir.File("agent.log")), std::string(kStamp) + "[WARN] " + Pid() + "status 503\n");
}

// Lines from many tasks stay whole while the file rotates under them.
TEST(Log, ConcurrentLinesStayWholeAcrossRotation) {
  TempDir dir;
  StderrCapture capture;
  ASSERT_FALSE(log::UseLogfile(dir.File("agent.log"), log::Options{.MaxSize = 4096, .MaxBackups = 0}));
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log::Printf("task %d line %d %s", t, i, std::string(40, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  log::ResetForTesting();

  int lines = 0, files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    std::string text = testing::ReadFile(entry.path());
    EXPECT_LE(text.size(), 4096u);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      ++lines;
      EXPECT_NE(line.find("[INFO] pid["), std::string::npos) << line;
      EXPECT_EQ(line.substr(line.size() - 40), std::string(40, 'x')) << line;
    }
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_GT(files, 10);
}

}  // namespace
}  // namespace bp::log
