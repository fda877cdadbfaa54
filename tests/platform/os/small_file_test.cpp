/*
 * Runs ReadSmallFile over a table of paths and compares either the content or the exact error code
 * and message. The limit is inclusive: 64 bytes pass under a limit of 64 and 65 do not. A clock
 * around each call checks that FIFOs and endless devices are refused without waiting on them.
 */
#include "platform/os/small_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "peers/temp_dir.h"

namespace bp::os {
namespace {

TEST(ReadSmallFile, ReadsRegularFilesWithinTheLimitAndRefusesEverythingElseAtOnce) {
  testing::TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The explicit length keeps the NUL in the middle; a plain literal would end after "a".
  const std::string text = dir.Write("small", std::string("a\0b", 3));
  const std::string exact = dir.Write("exact", std::string(64, 'x'));
  const std::string over = dir.Write("over", std::string(65, 'x'));
  struct Case {
    std::string path;
    size_t limit;
    const char* code;  // nullptr: read
    std::string message;
  };
  const Case cases[] = {
      {text, kSmallFileLimit, nullptr, ""},
      {exact, 64, nullptr, ""},
      {over, 64, kTooLarge, "read " + over + ": file is larger than 64 bytes"},
      {dir.File("missing"), kSmallFileLimit, kOpenFailed, "open " + dir.File("missing") + ": no such file or directory"},
      {dir.path(), kSmallFileLimit, kReadFailed, "read " + dir.path() + ": is a directory"},
      // Opening a FIFO without a writer would wait for one; /dev/zero would never end.
      {fifo, kSmallFileLimit, kNotRegular, "read " + fifo + ": not a regular file"},
      {"/dev/zero", kSmallFileLimit, kNotRegular, "read /dev/zero: not a regular file"},
      {"/dev/urandom", kSmallFileLimit, kNotRegular, "read /dev/urandom: not a regular file"},
      // A file whose size the system gives as 0 is read, but never past the limit.
      {"/proc/self/status", 16, kTooLarge, "read /proc/self/status: file is larger than 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto t0 = std::chrono::steady_clock::now();
    Result<std::string> r = ReadSmallFile(c.path, c.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    if (!c.code) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Only the rows for text and exact get here, so the path is enough to tell which content to
      // expect.
      EXPECT_EQ(*r, c.path == text ? std::string("a\0b", 3) : std::string(64, 'x'));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // The same file failed above under 16 bytes; the default limit leaves room for it, although its
  // reported size is 0.
  Result<std::string> proc = ReadSmallFile("/proc/self/status");
  ASSERT_TRUE(proc.ok());
  EXPECT_NE(proc->find("Pid:"), std::string::npos);
}

}  // namespace
}  // namespace bp::os
