#include "runtime/process/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/process_exit.h"
#include "core/scope_exit.h"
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
  // The child says "ready" from the new program, so its exec, where close-on-exec descriptors
  // are closed, is over. (posix_spawn may return before that step.)
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  char arg0[] = "sh", arg1[] = "-c", arg2[] = "echo ready; exec sleep 30";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Also when an assertion below fails: the child must not outlive the test.
  bp::testing::ScopeExit end_child([pid] {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  });
  std::string said;
  char c;
  while (said.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) said += c;
  ::close(out[0]);
  ASSERT_EQ(said, "ready\n");
  // While the child runs, releasing ours must free the file: the child holds no copy of it.
  process::ReleaseProcessLockForTesting();
  Result<int> fd = os::OpenLockFile(dir_.File("x_1"));
  ASSERT_TRUE(fd.ok());
  EXPECT_FALSE(os::LockFileNoBlock(*fd));
  ::close(*fd);
}

TEST_F(ProcessLockTest, UnusableDirectoryIsFatalAndNamesIt) {
  StderrCapture capture;
  ScopedExitCatcher exits;
  std::ofstream(dir_.File("file")) << "x";
  const std::string bad = dir_.File("file/locks");
  int code = -1;
  try {
    (void)process::LockProcess(bad, "bp-docdb-metrics_42");
  } catch (const ExitCalled& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 1);
  EXPECT_NE(capture.Text().find("[FATAL] pid[" + std::to_string(log::Pid()) + "] error creating locking directory (" + bad +
                                "): mkdir " + dir_.File("file") + ": not a directory\n"),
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
