#pragma once
// Test-only helpers for the AWS layer: a temporary directory, the fake AWS peer process
// (started on loopback, killed and reaped on destruction, also when a test fails) and a
// Doer over the process transport that refuses anything but loopback.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/curl_transport.h"
#include "platform/http.h"

extern char** environ;

namespace bp::aws::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bp-aws-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

class FakeAws {
 public:
  explicit FakeAws(const nlohmann::json& scenario) {
    scenario_path_ = dir_.Write("scenario.json", scenario.dump());
    record_path_ = (dir_.path() / "record.jsonl").string();
    std::ofstream(record_path_).close();
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = std::string(BP_PEERS_DIR) + "/fake_aws.py";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), scenario_path_.c_str(), record_path_.c_str(), nullptr};
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start fake_aws.py");
    }
    FILE* f = fdopen(out[0], "r");
    char line[64] = {0};
    if (f == nullptr || fgets(line, sizeof line, f) == nullptr) {
      if (f) fclose(f);
      Stop();
      throw std::runtime_error("fake_aws.py printed no port");
    }
    fclose(f);
    port_ = std::atoi(line);
  }
  ~FakeAws() { Stop(); }
  FakeAws(const FakeAws&) = delete;
  FakeAws& operator=(const FakeAws&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_path_);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  TempDir dir_;
  std::string scenario_path_, record_path_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The process transport, held to loopback: no AWS test may reach any other address.
inline http::Doer LoopbackDoer() {
  return [](const http::Request& req) -> Result<http::Response> {
    if (req.url.rfind("http://127.0.0.1:", 0) != 0) return Error::New("test doer: not a loopback URL: " + req.url);
    return http::DefaultDoer()(req);
  };
}

}  // namespace bp::aws::testing
