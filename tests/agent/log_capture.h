#pragma once
// Sends the process log into a temporary file for the life of a scope, at debug level, so a test
// can read every line the code under test wrote.
#include <fstream>
#include <sstream>
#include <string>

#include "peers/temp_dir.h"
#include "runtime/log/log.h"

namespace bp::testing {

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

  std::string Text() const {
    std::stringstream ss;
    ss << std::ifstream(dir_.File("test.log")).rdbuf();
    return ss.str();
  }

 private:
  TempDir dir_;
};

}  // namespace bp::testing
