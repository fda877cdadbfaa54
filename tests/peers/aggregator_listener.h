#pragma once
// The UDP aggregator listener peer (tests/peers/aggregator_listener.py) as a test fixture: starts
// it, gives its UDP port, reads back what it received through its control port, and kills it
// on destruction. One object per test; not shared between threads.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "peers/control_link.h"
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
  AggregatorListener(const AggregatorListener&) = delete;
  AggregatorListener& operator=(const AggregatorListener&) = delete;

  int port() const { return proc_->port(0); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  nlohmann::json Control(const nlohmann::json& msg) {
    return ctl_.Call(proc_->port(1), msg);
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
  std::unique_ptr<PeerProcess> proc_;
  ControlLink ctl_;
};

}  // namespace bp::testing
