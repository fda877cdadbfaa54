#pragma once
// What the benchmarks that run the real agent share: its memory figures, their knobs from the
// environment and a stand-in for the aggregator.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace bp::bench {

// A field of /proc/<pid>/status in MB ("VmRSS", "VmHWM"); -1 when unreadable.
inline double StatusMB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}

inline int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

// A datagram socket on loopback that nobody reads: the agent's packets are taken (and dropped
// once its buffer is full) as by a listening aggregator, not refused by the kernel as a closed
// port would, which makes every other send fail and the agent reopen its socket.
struct SilentAggregator {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  SilentAggregator() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  SilentAggregator(const SilentAggregator&) = delete;
  SilentAggregator& operator=(const SilentAggregator&) = delete;
  ~SilentAggregator() { ::close(fd); }
};

}  // namespace bp::bench
