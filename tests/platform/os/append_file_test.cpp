#include "platform/os/append_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "peers/temp_dir.h"

namespace bp::os {
namespace {

class AppendFileTest : public ::testing::Test {
 protected:
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bp::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// Reopening a log file after a restart must keep what it holds, and every write lands at the
// end even when the file grew under us in between.
TEST_F(AppendFileTest, WritesGoAfterWhateverTheFileHolds) {
  const std::string path = dir_ + "/a.log";
  std::ofstream(path) << "before\n";
  auto f = AppendFile::Open(path, 0600);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_FALSE((*f)->Write("one\n"));
  std::ofstream(path, std::ios::app) << "other\n";
  ASSERT_FALSE((*f)->Write("two\n"));
  EXPECT_EQ(Read(path), "before\none\nother\ntwo\n");
  EXPECT_EQ(FileSize(path), std::optional<int64_t>(21));
}

TEST_F(AppendFileTest, SizeAndRenameOfAMissingFile) {
  const std::string gone = dir_ + "/gone.log";
  EXPECT_EQ(FileSize(gone), std::nullopt);
  Error err = RenameFile(gone, dir_ + "/b.log");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "rename " + gone + " " + dir_ + "/b.log: no such file or directory");

  std::ofstream(dir_ + "/c.log") << "c";
  std::ofstream(dir_ + "/d.log") << "dd";
  ASSERT_FALSE(RenameFile(dir_ + "/c.log", dir_ + "/d.log"));  // replaces the target
  EXPECT_EQ(Read(dir_ + "/d.log"), "c");
  EXPECT_EQ(FileSize(dir_ + "/c.log"), std::nullopt);
}

}  // namespace
}  // namespace bp::os
