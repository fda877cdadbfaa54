/*
 * Checks writing, listing, reading and removing files, with real files in a fresh TempDir for each
 * test. Writes go through a temporary named path plus ".tmp", so the tests plant a stale file or a
 * symlink there and see what happens to it. The helpers report trouble as values, and the tests
 * compare most of the messages word for word, including the path.
 */
#include "platform/os/shared_dir_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "peers/temp_dir.h"

namespace bp::os {
namespace {

using bp::testing::TempDir;

// A file that cannot be opened reads as an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SharedDirFiles, AtomicWriteModeAndNoTemporaryLeft) {
  TempDir dir;
  const std::string path = JoinPath(dir.path(), "a.fault");
  mode_t old = ::umask(077);  // the file must still be readable by the group
  // The umask belongs to the whole process, so it is put back before an assertion can leave the
  // test. Under 077 a plain create with 0640 would give 0600, hence the check of the mode below.
  Error err = WriteFileAtomically(path, "{\"x\":1}\n", 0640);
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Slurp(path), "{\"x\":1}\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(SharedDirFiles, StaleLongerTemporaryIsTruncated) {
  TempDir dir;
  const std::string path = JoinPath(dir.path(), "b.fault");
  std::ofstream(path + ".tmp") << std::string(500, 'z');
  ASSERT_FALSE(WriteFileAtomically(path, "short\n", 0640));
  // Without truncation the 6 new bytes would be followed by 494 of the old 500.
  EXPECT_EQ(Slurp(path), "short\n");
}

TEST(SharedDirFiles, TemporaryThatIsASymlinkIsRefused) {
  TempDir dir;
  const std::string victim = JoinPath(dir.path(), "victim");
  std::ofstream(victim) << "precious";
  const std::string path = JoinPath(dir.path(), "c.fault");
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  Error err = WriteFileAtomically(path, "evil\n", 0640);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("c.fault.tmp"), std::string::npos) << err.message();
  EXPECT_EQ(Slurp(victim), "precious");
  // The exists call follows links, so it would also notice the symlink itself having been renamed
  // to path.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SharedDirFiles, ListDirSortedWithModificationTimes) {
  TempDir dir;
  for (const char* n : {"b", "a", "c.fault"}) std::ofstream(JoinPath(dir.path(), n)) << n;
  // The first entry is the access time and the second the modification time; only the second
  // carries the 500 nanoseconds that the listing must return.
  struct timespec times[2] = {{1600000000, 0}, {1600000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, JoinPath(dir.path(), "a").c_str(), times, 0), 0);
  ASSERT_EQ(::symlink("/nonexistent", JoinPath(dir.path(), "d").c_str()), 0);
  auto got = ListDir(dir.path());
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].name, "a");
  EXPECT_EQ((*got)[0].modified, SysTime(std::chrono::seconds(1600000000)) + std::chrono::nanoseconds(500));
  EXPECT_EQ((*got)[1].name, "b");
  EXPECT_EQ((*got)[2].name, "c.fault");
  EXPECT_EQ((*got)[3].name, "d") << "a dangling link is listed with its own time";

  auto missing = ListDir(JoinPath(dir.path(), "nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + JoinPath(dir.path(), "nope") + ": no such file or directory");
}

TEST(SharedDirFiles, ReadRefusesLinksNonRegularAndHugeFiles) {
  TempDir dir;
  const std::string f = JoinPath(dir.path(), "f");
  std::ofstream(f) << "hello";
  auto ok = ReadSharedDirFile(f, 100);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, "hello");
  const std::string l = JoinPath(dir.path(), "l");
  ASSERT_EQ(::symlink(f.c_str(), l.c_str()), 0);
  const std::string fifo = JoinPath(dir.path(), "fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // These texts reach the fault tracker's warnings; they differ from ReadSmallFile's on purpose.
  struct Case {
    std::string path;
    // The file f holds 5 bytes, so a limit of 4 is one too few, while 100 leaves the other rows to
    // fail for their kind of file.
    size_t max_bytes;
    std::string message;
  } cases[] = {
      {f, 4, "read " + f + ": file too large"},
      {l, 100, "open " + l + ": too many levels of symbolic links"},
      {dir.path(), 100, "read " + dir.path() + ": not a regular file"},
      {fifo, 100, "read " + fifo + ": not a regular file"},  // and no wait for a writer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ReadSharedDirFile(c.path, c.max_bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }

  EXPECT_FALSE(RemoveFile(f));
  EXPECT_FALSE(std::filesystem::exists(f));
  // Removing a file that is already gone is an error, not a quiet success.
  Error gone = RemoveFile(f);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone.message(), "remove " + f + ": no such file or directory");
}

}  // namespace
}  // namespace bp::os
