/*
 * Drives a FaultFileScan over a temporary directory, with the time passed into every Tick as an
 * argument, so a run of many seconds takes no real waiting. Files are created with a chosen
 * modification time, and the hand_on hook records what the scan offers and returns the answer the
 * test has picked. Two clocks matter here: a file's modification time decides whether it is
 * offered, and the time at which the scan first saw it decides when it is deleted.
 */
#include "agent/afd/fault_file_scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/os/shared_dir_files.h"
#include "peers/temp_dir.h"

namespace bp::afd {
namespace {

using bp::testing::TempDir;

using std::chrono::seconds;
const SysTime kT0(seconds(1700000000));

// The scan is built from dir.path(), so dir must stay declared before it. The interlude is two
// minutes, which the modification times in the tests are measured against.
struct ScanFixture : ::testing::Test {
  TempDir dir;
  FaultFileScan scan{dir.path(), "bp-docdb-metrics", std::chrono::minutes(2)};
  std::vector<std::string> handed;
  HandOn answer = HandOn::kDone;

  void Put(const std::string& name, SysTime modified) {
    // The stream is a temporary that closes at the end of its statement, so the write is finished
    // before utimensat sets the time and cannot overwrite it.
    const std::string p = os::JoinPath(dir.path(), name);
    std::ofstream(p) << "{}\n";
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
    // The first entry is the access time and the second the modification time; both get the same
    // value, split into whole seconds and the remaining nanoseconds.
    struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(os::JoinPath(dir.path(), name)); }
  // The hook reads answer when it is called, so a test can change the reply between ticks. A fatal
  // assertion in here leaves this helper but not the calling test.
  void Tick(SysTime now) {
    FaultFileScan::Hooks hooks;
    hooks.hand_on = [&](const std::string& path, const std::string& name) {
      EXPECT_EQ(path, os::JoinPath(dir.path(), name));
      handed.push_back(name);
      return answer;
    };
    ASSERT_FALSE(scan.Tick(now, hooks));
  }
};

TEST_F(ScanFixture, RecentFileHandedOnOnceAndDeletedAfterFiveSeconds) {
  Put("other-agent-1.fault", kT0 - seconds(10));
  for (int s = 0; s <= 5; ++s) Tick(kT0 + seconds(s));
  EXPECT_EQ(handed, std::vector<std::string>{"other-agent-1.fault"});
  EXPECT_TRUE(Exists("other-agent-1.fault")) << "exactly 5 s is not more than 5 s";
  Tick(kT0 + seconds(6));
  EXPECT_FALSE(Exists("other-agent-1.fault"));
  EXPECT_TRUE(scan.seen().empty());
  EXPECT_EQ(handed.size(), 1u);
}

TEST_F(ScanFixture, OwnTemporaryAndOtherFilesAreNeverTouched) {
  // Between them the names cover the agent's own prefix, the agent name further inside the name,
  // the temporary suffix and a foreign extension. Twenty ticks go well past the five seconds after
  // which a tracked file would be gone.
  Put("bp-docdb-metrics-0123456789abcdef0123456789abcdef.fault", kT0);
  Put("x-bp-docdb-metrics.fault", kT0);
  Put("other-1.fault.tmp", kT0);
  Put("notes.txt", kT0);
  for (int s = 0; s < 20; ++s) Tick(kT0 + seconds(s));
  EXPECT_TRUE(handed.empty());
  EXPECT_TRUE(scan.seen().empty());
  for (const char* n : {"bp-docdb-metrics-0123456789abcdef0123456789abcdef.fault", "x-bp-docdb-metrics.fault",
                        "other-1.fault.tmp", "notes.txt"})
    EXPECT_TRUE(Exists(n)) << n;
}

TEST_F(ScanFixture, OldFileIsNotHandedOnButDeleted) {
  // This file is 121 s old at the first tick, one second past the interlude. It is still tracked
  // from kT0, so it is deleted on the same tick as the edge file that was handed on.
  Put("other-old.fault", kT0 - std::chrono::minutes(2) - seconds(1));
  Put("other-edge.fault", kT0 - std::chrono::minutes(2));  // exactly at the edge still counts
  Tick(kT0);
  EXPECT_EQ(handed, std::vector<std::string>{"other-edge.fault"});
  for (int s = 1; s <= 5; ++s) Tick(kT0 + seconds(s));
  EXPECT_TRUE(Exists("other-old.fault"));
  Tick(kT0 + seconds(6));
  EXPECT_FALSE(Exists("other-old.fault"));
  EXPECT_FALSE(Exists("other-edge.fault"));
}

TEST_F(ScanFixture, FullReceiverRetriesEveryTickUntilTakenOrTooOld) {
  Put("other-2.fault", kT0 - seconds(115));
  answer = HandOn::kRetry;
  for (int s = 0; s <= 5; ++s) Tick(kT0 + seconds(s));  // modified within 2 min up to kT0+5
  EXPECT_EQ(handed.size(), 6u);
  Tick(kT0 + seconds(6));  // now out of the interlude: first seen again, not offered
  EXPECT_EQ(handed.size(), 6u);
  // A refused offer leaves the file unrecorded, so its five seconds start only when offering
  // stops. Age is 115 + 5 = 120 s at kT0+5 and 121 s at kT0+6; counted from kT0+6, the file
  // survives kT0+11 and goes at kT0+12.
  EXPECT_EQ(scan.seen().at("other-2.fault"), kT0 + seconds(6));
  for (int s = 7; s <= 11; ++s) Tick(kT0 + seconds(s));
  EXPECT_TRUE(Exists("other-2.fault"));
  Tick(kT0 + seconds(12));
  EXPECT_FALSE(Exists("other-2.fault"));
}

TEST_F(ScanFixture, FailedDeletionCountsAsNewAgain) {
  // A directory entry named like a fault file cannot be unlinked.
  ASSERT_TRUE(std::filesystem::create_directory(os::JoinPath(dir.path(), "other-dir.fault")));
  std::vector<std::string> errors;
  FaultFileScan::Hooks hooks;
  hooks.hand_on = [&](const std::string&, const std::string& name) {
    handed.push_back(name);
    return HandOn::kDone;
  };
  // The fixture's Tick sets no remove_failed hook, so this test builds its own hooks to see the
  // failure.
  hooks.remove_failed = [&](const Error& e) { errors.push_back(e.message()); };
  ASSERT_FALSE(scan.Tick(kT0, hooks));
  // A failed deletion goes to the hook and is not returned as an error from Tick. The entry is
  // also forgotten, which is why the next tick offers the same name a second time.
  ASSERT_FALSE(scan.Tick(kT0 + seconds(6), hooks));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("other-dir.fault"), std::string::npos) << errors[0];
  ASSERT_FALSE(scan.Tick(kT0 + seconds(7), hooks));
  EXPECT_EQ(handed.size(), 2u) << "new again, and still within the interlude";
}

TEST_F(ScanFixture, MissingDirectoryIsAnError) {
  FaultFileScan missing(os::JoinPath(dir.path(), "gone"), "bp-docdb-metrics", seconds(120));
  FaultFileScan::Hooks hooks;
  hooks.hand_on = [](const std::string&, const std::string&) { return HandOn::kDone; };
  Error err = missing.Tick(kT0, hooks);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace bp::afd
