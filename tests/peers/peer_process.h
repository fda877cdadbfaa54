#pragma once
// A test peer run as a child process: started with its arguments, its first stdout lines read
// (the ports it bound), killed by pid and reaped when the object goes away, also when a test
// fails. One object per peer; not shared between threads.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace bp::testing {

class PeerProcess {
 public:
  // Starts `argv` (argv[0] is the program path) and reads `lines` lines from its stdout, waiting
  // at most `timeout` for them. Throws std::runtime_error when the peer does not start.
  PeerProcess(const std::vector<std::string>& argv, int lines,
              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string buf;
    while (static_cast<int>(lines_.size()) < lines) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        Stop();
        throw std::runtime_error("peer " + argv.back() + " did not print its ports");
      }
      char c[256];
      ssize_t n = read(out_, c, sizeof c);
      if (n <= 0) {
        Stop();
        throw std::runtime_error("peer " + argv.back() + " ended before printing its ports");
      }
      buf.append(c, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos && static_cast<int>(lines_.size()) < lines) {
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
      }
    }
  }
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  int port(size_t i = 0) const { return std::stoi(lines_.at(i)); }
  // The loopback address of the `i`th port, as host:port.
  std::string addr(size_t i = 0) const { return "127.0.0.1:" + std::to_string(port(i)); }
  pid_t pid() const { return pid_; }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::vector<std::string> lines_;
};

// The command line of the Python peer `script` in the peers' folder, with its arguments.
inline std::vector<std::string> PythonPeer(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(BP_PEERS_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Runs a command to completion (argv[0] is a path); returns its exit status, or -1.
inline int RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace bp::testing
