#include "runtime/process/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/process_exit.h"
#include "runtime/log/log_capture.h"
#include "platform/os/file_lock.h"

extern char** environ;

namespace bp::process {
namespace {

using testing::StderrCapture;
using testing::TempDir;

class ProcessLockTest : public ::testing::Test {
 protected:
  ~ProcessLockTest() override { process::ReleaseProcessLockForTesting(); }
  TempDir dir_;
};

TEST_F(ProcessLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  const std::string lock_dir = dir_.File("a/b");
  ASSERT_FALSE(process::LockProcess(lock_dir, "bp-docdb-metrics_42"));
  struct stat st;
  ASSERT_EQ(::stat((lock_dir + "/bp-docdb-metrics_42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat(lock_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // Another open of the same file is another holder, even inside this process.
  Result<int> other = os::OpenLockFile(lock_dir + "/bp-docdb-metrics_42");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(os::LockFileNoBlock(*other).message(), "Cannot lock file");
  // Another host's agent uses another file.
  Result<int> host43 = os::OpenLockFile(lock_dir + "/bp-docdb-metrics_43");
  ASSERT_TRUE(host43.ok());
  EXPECT_FALSE(os::LockFileNoBlock(*host43));

  // The file outlives the holder, and a new holder takes it over without trouble, also when
  // the file is read-only to it.
  process::ReleaseProcessLockForTesting();
  EXPECT_FALSE(os::LockFileNoBlock(*other));
  ::close(*other);
  ::close(*host43);
  EXPECT_TRUE(std::filesystem::exists(lock_dir + "/bp-docdb-metrics_42"));
  EXPECT_FALSE(process::LockProcess(lock_dir, "bp-docdb-metrics_42"));
}

TEST_F(ProcessLockTest, TheLockIsNotInheritedByChildProcesses) {
  ASSERT_FALSE(process::LockProcess(dir_.path(), "x_1"));
  // posix_spawn returns once the child has executed the new program, so the child has had its
  // one chance to keep a copy of the descriptor.
  pid_t pid = -1;
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  // While the child runs, releasing ours must free the file: the child holds no copy of it.
  process::ReleaseProcessLockForTesting();
  Result<int> fd = os::OpenLockFile(dir_.File("x_1"));
  ASSERT_TRUE(fd.ok());
  EXPECT_FALSE(os::LockFileNoBlock(*fd));
  ::close(*fd);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(ProcessLockTest, UnusableDirectoryIsFatalAndNamesIt) {
  StderrCapture capture;
  ScopedExitCatcher exits;
  std::ofstream(dir_.File("file")) << "x";
  const std::string bad = dir_.File("file/locks");
  int code = -1;
  try {
    process::LockProcess(bad, "bp-docdb-metrics_42");
  } catch (const ExitCalled& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 1);
  EXPECT_NE(capture.Text().find("[FATAL] pid[" + std::to_string(log::Pid()) + "] error creating locking directory (" + bad +
                                "): "),
            std::string::npos)
      << capture.Text();
}

TEST_F(ProcessLockTest, UnopenableFileIsReturned) {
  std::filesystem::create_directory(dir_.File("bp-docdb-metrics_42"));  // a directory in the file's place
  Error e = process::LockProcess(dir_.path(), "bp-docdb-metrics_42");
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find(dir_.File("bp-docdb-metrics_42")), std::string::npos) << e.message();
}

}  // namespace
}  // namespace bp::process
