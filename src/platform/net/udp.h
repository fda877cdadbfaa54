#pragma once
// An unconnected UDP socket on an ephemeral local port that sends each write as one datagram to
// one destination, resolved when the socket is made. Owned by one task at a time.
#include <netinet/in.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace bp::net {

class UdpSocket {
 public:
  // network "udp", "udp4" or "udp6"; address host:port (IPv6 hosts in brackets). The errors are
  // Go's dial texts ("dial udp: lookup x: no such host", "address x: missing port in address").
  static Result<UdpSocket> Dial(std::string_view network, std::string_view address);

  UdpSocket(UdpSocket&& o) noexcept;
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() { Close(); }

  // The destination as numeric host:port, for log lines.
  const std::string& Addr() const { return text_; }
  void Close();
  // Sends the bytes as one datagram; gives the count written, or the error.
  Result<size_t> Send(std::span<const char> bytes);

 private:
  UdpSocket(int fd, sockaddr_storage dst, socklen_t dst_len, std::string text)
      : fd_(fd), dst_(dst), dst_len_(dst_len), text_(std::move(text)) {}
  int fd_ = -1;
  sockaddr_storage dst_{};
  socklen_t dst_len_ = 0;
  std::string text_;
};

}  // namespace bp::net
