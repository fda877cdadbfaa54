#pragma once
// Test peers for the HTTP stack: Python processes on 127.0.0.1 (the recording service, the
// CONNECT proxy, the SOCKS5 peer) started per test and killed and reaped when the fixture goes,
// also when the test fails; test certificates made by openssl at test time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "peers/temp_dir.h"

extern char** environ;

namespace bp::testing {

class PeerProcess {
 public:
  PeerProcess(const std::string& script, std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv_s = {"/usr/bin/python3", std::string(BP_PEERS_DIR) + "/" + script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start " + script);
    }
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
      if (poll(&p, 1, 10000) <= 0) break;
      char buf[64];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      Stop();
      throw std::runtime_error(script + " did not report a port");
    }
  }
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

inline std::vector<nlohmann::json> ReadJsonLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A CA and a server certificate for localhost and 127.0.0.1, made with openssl (never stored:
// they would expire).
struct TestCerts {
  explicit TestCerts(const TempDir& dir)
      : ca(dir.File("ca.pem")), ca_key(dir.File("ca.key")), cert(dir.File("server.pem")), key(dir.File("server.key")) {
    const std::string ext = dir.File("ext.cnf");
    WriteFile(ext,
              "basicConstraints=critical,CA:FALSE\nsubjectAltName=DNS:localhost,DNS:service.test,IP:127.0.0.1\n"
              "extendedKeyUsage=serverAuth\n");
    const std::string q = " >/dev/null 2>&1";
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bp-test-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign -keyout " +
        ca_key + " -out " + ca + q);
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost -keyout " + key +
        " -out " + dir.File("server.csr") + q);
    Run("openssl x509 -req -in " + dir.File("server.csr") + " -CA " + ca + " -CAkey " + ca_key +
        " -CAcreateserial -days 2 -extfile " + ext + " -out " + cert + q);
  }
  static void Run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  std::string ca, ca_key, cert, key;
};

}  // namespace bp::testing
