#pragma once
// The control connection of a test peer: one JSON request line, one JSON answer line carrying
// "ok": true, over TCP to 127.0.0.1, opened on first use and closed with the object. One object
// per peer; not shared between threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace bp::testing {

class ControlLink {
 public:
  ControlLink() = default;
  ~ControlLink() {
    if (fd_ >= 0) close(fd_);
  }
  ControlLink(const ControlLink&) = delete;
  ControlLink& operator=(const ControlLink&) = delete;

  // Sends `msg` to the control port `port` and returns the answer; throws when the connection
  // fails or the peer refuses the request.
  nlohmann::json Call(int port, const nlohmann::json& msg) {
    if (fd_ < 0) Connect(port);
    std::string line = msg.dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("control send failed");
    std::string in;
    char buf[65536];
    size_t nl;
    while ((nl = in.find('\n')) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) throw std::runtime_error("control connection closed");
      in.append(buf, static_cast<size_t>(n));
    }
    auto answer = nlohmann::json::parse(in.substr(0, nl));
    if (!answer.value("ok", false)) throw std::runtime_error("control: " + answer.dump());
    return answer;
  }

 private:
  void Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("cannot open a control socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      throw std::runtime_error("cannot reach the control port");
    }
    fd_ = fd;
  }

  int fd_ = -1;
};

}  // namespace bp::testing
