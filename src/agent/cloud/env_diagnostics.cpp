/*
 * Builds one line of text from three looks at the environment, in a fixed order: the key
 * variables, the shared credentials file with the web identity pair, and the credentials file
 * under the home directory. Each later part is appended to what the earlier ones found, so several
 * sources can appear together.
 */
#include "agent/cloud/env_diagnostics.h"

#include <filesystem>
#include <system_error>

namespace bp::cloud {
namespace {

// Missing only when the file system says so; any other failure of the look-up counts as there.
bool Missing(const std::string& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return ec == std::errc::no_such_file_or_directory;
}

}  // namespace

std::string ExamineEnvVars(const aws::Env& env) {
  // A variable set to an empty string counts as not set.
  auto set = [&env](const char* name) { return !aws::Getenv(env, name).empty(); };
  std::string text;
  // The key ID is tested first, so when both halves are absent only the ID is reported.
  if (!set("AWS_ACCESS_KEY_ID") && !set("AWS_ACCESS_KEY")) {
    text = "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set";
  } else if (set("AWS_SECRET_ACCESS_KEY") || set("AWS_SECRET_KEY")) {
    text = "AWS_*_KEY set";
  } else {
    text = "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set";
  }
  if (set("AWS_SHARED_CREDENTIALS_FILE")) {
    const std::string path = aws::Getenv(env, "AWS_SHARED_CREDENTIALS_FILE");
    text += Missing(path) ? "; AWS_SHARED_CREDENTIALS_FILE " + path + " does not exist"
                          : "; using AWS_SHARED_CREDENTIALS_FILE = " + path;
  }
  if (set("AWS_WEB_IDENTITY_TOKEN_FILE") && set("AWS_ROLE_ARN")) text += "; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set";
  // The first home variable that is set decides and ends the search, even if its file does not
  // exist; USERPROFILE counts only when HOME is empty.
  for (const char* home : {"HOME", "USERPROFILE"}) {
    if (!set(home)) continue;
    const std::string dir = aws::Getenv(env, home);
    const std::string path = (std::filesystem::path(dir) / ".aws" / "credentials").string();
    text += Missing(path) ? "; " + std::string(home) + " is " + dir + " but " + path + " does not exist"
                          : "; using " + std::string(home) + " for " + path;
    return text;
  }
  return text + "; creds file not found";
}

}  // namespace bp::cloud
