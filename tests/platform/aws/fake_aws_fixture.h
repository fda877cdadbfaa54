#pragma once
// Test-only helpers for the AWS layer: a temporary directory, the fake AWS peer process
// (started on loopback, killed and reaped on destruction, also when a test fails) and a
// minimal plain-libcurl Doer standing in for the process transport.
#include <curl/curl.h>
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

// Plain libcurl, one handle per request, loopback only: enough for the AWS layer's tests.
inline http::Doer CurlDoer() {
  return [](const http::Request& req) -> Result<http::Response> {
    if (req.url.rfind("http://127.0.0.1:", 0) != 0) return Error::New("test doer: not a loopback URL: " + req.url);
    CURL* c = curl_easy_init();
    http::Response resp;
    curl_slist* hs = nullptr;
    for (const auto& [k, v] : req.headers) hs = curl_slist_append(hs, (k + ": " + v).c_str());
    hs = curl_slist_append(hs, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
      static_cast<std::string*>(ud)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
      std::string line(p, s * n);
      auto* r = static_cast<http::Response*>(ud);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.rfind("HTTP/", 0) == 0) {
        r->headers.clear();
        r->status_text = line.substr(line.find(' ') + 1);
      } else if (auto colon = line.find(':'); colon != std::string::npos) {
        size_t b = colon + 1;
        while (b < line.size() && line[b] == ' ') ++b;
        r->headers.emplace_back(line.substr(0, colon), line.substr(b));
      }
      return s * n;
    });
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(hs);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) return Error::New(req.method + " \"" + req.url + "\": " + curl_easy_strerror(rc));
    resp.status = static_cast<int>(status);
    return resp;
  };
}

}  // namespace bp::aws::testing
