#pragma once
// The UDP aggregator listener peer (tests/peers/aggregator_listener.py) as a test fixture: starts
// it, gives its UDP port, reads back what it received through its control port, and kills it
// on destruction. One object per test; not shared between threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "peers/peer_process.h"

namespace bp::testing {

class AggregatorListener {
 public:
  // mode "auto" tells frames from text by the length field; "frames" or "text" forces one.
  explicit AggregatorListener(const std::string& mode = "auto") {
    proc_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(BP_PEERS_DIR) + "/aggregator_listener.py", "--mode",
                                 mode},
        2);
  }
  ~AggregatorListener() {
    if (ctl_ >= 0) close(ctl_);
  }
  AggregatorListener(const AggregatorListener&) = delete;
  AggregatorListener& operator=(const AggregatorListener&) = delete;

  int port() const { return proc_->port(0); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  nlohmann::json Control(const nlohmann::json& msg) {
    if (ctl_ < 0) Connect();
    std::string line = msg.dump() + "\n";
    if (::send(ctl_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("control send failed");
    std::string in;
    char buf[65536];
    while (in.empty() || in.back() != '\n') {
      ssize_t n = ::recv(ctl_, buf, sizeof buf, 0);
      if (n <= 0) throw std::runtime_error("control connection closed");
      in.append(buf, static_cast<size_t>(n));
    }
    auto answer = nlohmann::json::parse(in);
    if (!answer.value("ok", false)) throw std::runtime_error("control: " + answer.dump());
    return answer;
  }

  // Every datagram received so far, in arrival order.
  nlohmann::json Records() { return Control({{"op", "records"}})["records"]; }
  size_t Count() { return Control({{"op", "count"}})["count"].get<size_t>(); }
  void Clear() { Control({{"op", "clear"}}); }

  // Waits until at least `n` datagrams arrived (loopback delivery is near-instant; the bound
  // only keeps a broken test from hanging) and returns all of them.
  nlohmann::json WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (Count() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Records();
  }

 private:
  void Connect() {
    ctl_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(proc_->port(1)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(ctl_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("cannot reach the control port");
  }

  std::unique_ptr<PeerProcess> proc_;
  int ctl_ = -1;
};

}  // namespace bp::testing
