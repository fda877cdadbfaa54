#pragma once
// Test fixture pieces for anything that logs: standard error redirected into a temporary file
// for the life of a scope, the local time zone pinned to UTC, the logger reset before and after;
// or the process log sent into a temporary file at a chosen level, so a test can read every line
// the code under test wrote.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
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

class LogCapture {
 public:
  explicit LogCapture(log::LogLevel level = log::kDebug) {
    log::ResetForTesting();
    log::SetLevel(level);
    auto err = log::UseLogfile(dir_.File("test.log"));
    if (err) throw std::runtime_error(err.message());
  }
  ~LogCapture() { log::ResetForTesting(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return ReadFile(dir_.File("test.log")); }

 private:
  TempDir dir_;
};

}  // namespace bp::testing
