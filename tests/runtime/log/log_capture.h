#pragma once
// Test fixture pieces for anything that logs: standard error redirected into a temporary file
// for the life of a scope, the local time zone pinned to UTC, the logger reset before and after.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "peers/temp_dir.h"
#include "runtime/log/log.h"

namespace bp::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StderrCapture {
 public:
  StderrCapture() {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    log::ResetForTesting();
    char name[] = "/tmp/bp-stderr-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
    log::ResetForTesting();
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Text() const { return ReadFile(path_); }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace bp::testing
