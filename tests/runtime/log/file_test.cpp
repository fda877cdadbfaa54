#include "runtime/log/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/clock.h"
#include "runtime/log/log_capture.h"

namespace bp::log {
namespace {

using bp::testing::ReadFile;
using bp::testing::TempDir;

// 14:07 UTC on 5 March 2024.
const SysTime kAt1407 = SysTime(std::chrono::seconds(1709647620));

class LogFileTest : public ::testing::Test {
 protected:
  LogFileTest() : scoped_(&clock_) {
    clock_.Set(kAt1407);
    ::umask(022);
  }

  std::unique_ptr<Writer> Make(Options o) {
    auto w = Writer::New(path_, o);
    EXPECT_TRUE(w.ok()) << w.error().message();
    return w.ok() ? std::move(*w) : nullptr;
  }
  void Touch(const std::string& name, const std::string& text = "old") { std::ofstream(dir_.File(name)) << text; }
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.insert(e.path().filename().string());
    return out;
  }

  ManualClock clock_;
  ScopedClock scoped_;
  TempDir dir_;
  std::string path_ = dir_.File("bp-docdb-metrics_42.log");
};

TEST_F(LogFileTest, NewCreatesTheFileWithMode0640) {
  auto w = Make({});
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(LogFileTest, NewReturnsTheOpenError) {
  auto w = Writer::New(dir_.File("no/such/dir.log"), {});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "open " + dir_.File("no/such/dir.log") + ": no such file or directory");
}

TEST_F(LogFileTest, RotatesOnlyWhenTheWriteWouldPassTheLimit) {
  auto w = Make({100, 0});
  ASSERT_TRUE(w->Write(std::string(90, 'a')).ok());
  ASSERT_EQ(*w->Write(std::string(10, 'b')), 10u);  // exactly 100: no rotation
  EXPECT_EQ(Names(), std::set<std::string>{"bp-docdb-metrics_42.log"});

  ASSERT_EQ(*w->Write("c"), 1u);  // 101 would pass: rotate first
  EXPECT_EQ(ReadFile(path_ + ".20240305.1407"), std::string(90, 'a') + std::string(10, 'b'));
  EXPECT_EQ(ReadFile(path_), "c");
}

TEST_F(LogFileTest, OversizedWriteEndsInAFileOfItsOwn) {
  auto w = Make({10, 0});
  ASSERT_TRUE(w->Write(std::string(25, 'x')).ok());  // even the empty file rotates first
  EXPECT_EQ(ReadFile(path_), std::string(25, 'x'));
  EXPECT_EQ(ReadFile(path_ + ".20240305.1407"), "");
  ASSERT_TRUE(w->Write("y").ok());
  EXPECT_EQ(ReadFile(path_), "y");
  EXPECT_EQ(ReadFile(path_ + ".20240305.1407.1"), std::string(25, 'x'));
}

TEST_F(LogFileTest, BackupsWithinOneMinuteGetSequenceNumbers) {
  auto w = Make({5, 0});
  for (const char* text : {"11111", "22222", "33333", "44444"}) ASSERT_TRUE(w->Write(text).ok());
  EXPECT_EQ(ReadFile(path_ + ".20240305.1407"), "11111");
  EXPECT_EQ(ReadFile(path_ + ".20240305.1407.1"), "22222");
  EXPECT_EQ(ReadFile(path_ + ".20240305.1407.2"), "33333");
  EXPECT_EQ(ReadFile(path_), "44444");

  clock_.Advance(std::chrono::minutes(1));  // a new minute starts without a number
  ASSERT_TRUE(w->Write("55555").ok());
  EXPECT_EQ(ReadFile(path_ + ".20240305.1408"), "44444");
}

TEST_F(LogFileTest, KeepsTheNewestBackupsAndIgnoresLookalikes) {
  // Seven backups from earlier runs, out of order on purpose, and files that only look alike.
  for (const char* rest : {"20240301.0900", "20240301.0900.2", "20240301.0900.10", "20240302.0000", "20240101.2359.1",
                           "20240303.1200", "20240304.0001"}) {
    Touch(std::string("bp-docdb-metrics_42.log.") + rest);
  }
  Touch("bp-docdb-metrics_42.log.2024O301.0900");  // a letter in the stamp
  Touch("bp-docdb-metrics_42.log.20240301.0900.x");
  Touch("other.log.20200101.0000");
  auto w = Make({.MaxSize = 3, .MaxBackups = 5});
  ASSERT_TRUE(w->Write("abc").ok());
  ASSERT_TRUE(w->Write("def").ok());  // rotates once

  const std::string p = "bp-docdb-metrics_42.log.";
  EXPECT_EQ(Names(), (std::set<std::string>{"bp-docdb-metrics_42.log", p + "20240305.1407", p + "20240304.0001",
                                            p + "20240303.1200", p + "20240302.0000", p + "20240301.0900.10",
                                            p + "2024O301.0900", p + "20240301.0900.x", "other.log.20200101.0000"}));
}

TEST_F(LogFileTest, ZeroBackupsKeepsEverything) {
  for (int i = 0; i < 4; ++i) Touch("bp-docdb-metrics_42.log.2024010" + std::to_string(i + 1) + ".0000");
  auto w = Make({.MaxSize = 1, .MaxBackups = 0});
  for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(w->Write(t).ok());
  EXPECT_EQ(w->ListBackups().size(), 6u);
}

TEST_F(LogFileTest, SequenceContinuesFromTheNewestBackupOnDisk) {
  Touch("bp-docdb-metrics_42.log.20240305.1407");
  Touch("bp-docdb-metrics_42.log.20240305.1407.3");
  auto w = Make({1, 0});
  ASSERT_TRUE(w->Write("a").ok());
  ASSERT_TRUE(w->Write("b").ok());
  EXPECT_EQ(ReadFile(path_ + ".20240305.1407.4"), "a");
  EXPECT_EQ(ReadFile(path_ + ".20240305.1407.3"), "old");
}

TEST_F(LogFileTest, ReopensADeletedFileWithoutABackup) {
  auto w = Make({.MaxSize = 100, .MaxBackups = 2});
  ASSERT_TRUE(w->Write("first\n").ok());
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_TRUE(w->Write("second\n").ok());
  EXPECT_EQ(ReadFile(path_), "second\n");
  EXPECT_EQ(Names(), std::set<std::string>{"bp-docdb-metrics_42.log"});
}

TEST_F(LogFileTest, AWriteFailsWhileThePathCannotBeOpenedAndRecoversAfter) {
  std::string sub = dir_.File("sub");
  std::filesystem::create_directory(sub);
  auto made = Writer::New(sub + "/a.log", {});
  ASSERT_TRUE(made.ok());
  auto w = std::move(*made);
  std::filesystem::remove_all(sub);
  auto r = w->Write("lost");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + sub + "/a.log: no such file or directory");
  std::filesystem::create_directory(sub);
  ASSERT_TRUE(w->Write("back").ok());
  EXPECT_EQ(ReadFile(sub + "/a.log"), "back");
}

}  // namespace
}  // namespace bp::log
