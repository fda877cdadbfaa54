/*
 * Sends datagrams to one destination that is fixed when the socket is made. Dial does all the
 * parsing, the name lookup and the bind, so Send only hands the stored address to sendto. The
 * object owns its descriptor, and fd_ at -1 marks a closed or moved-from socket, which Send
 * reports as an error and Close ignores. Each failure comes back as a Result carrying text rather
 * than as an exception.
 */
#include "platform/net/udp.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/text/gotext.h"
#include "platform/os/errno_text.h"

namespace bp::net {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// net.SplitHostPort's rules: the port after the last colon, an IPv6 host in brackets.
Result<HostPort> SplitHostPort(std::string_view a) {
  auto err = [&](std::string_view why) { return Error::New(text::Sprintf("address %s: %s", a, why)); };
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return err("missing ']' in address");
    if (close + 1 == a.size()) return err("missing port in address");
    if (a[close + 1] != ':') return err("missing port in address");
    // For "[::1]:53" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6. "[::1]:" yields an empty port, which ParsePort refuses.
    std::string_view port = a.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return err("too many colons in address");
    return HostPort{std::string(a.substr(1, close - 1)), std::string(port)};
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return err("missing port in address");
  std::string_view host = a.substr(0, colon);
  // An IPv6 address without brackets ends up here: "::1:53" splits at the last colon, and the
  // remaining "::1" still has colons.
  if (host.find(':') != std::string_view::npos) return err("too many colons in address");
  if (host.find_first_of("[]") != std::string_view::npos) return err("unexpected '[' or ']' in address");
  // Either side may be empty: Dial accepts an empty host, while ParsePort rejects an empty port.
  return HostPort{std::string(host), std::string(a.substr(colon + 1))};
}

// Takes decimal digits only, so a service name such as "domain" is an unknown port.
Result<uint16_t> ParsePort(std::string_view network, std::string_view port) {
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
    return Error::New(text::Sprintf("lookup %s/%s: unknown port", network, port));
  // The length test runs first so that stoul never sees a number too big for it, which would
  // throw. 65535 passes, 65536 fails on its value and 100000 on its length.
  if (port.size() > 5 || std::stoul(std::string(port)) > 65535)
    return Error::New(text::Sprintf("address %s: invalid port", port));
  return static_cast<uint16_t>(std::stoul(std::string(port)));
}

}  // namespace

// Taking the descriptor leaves -1 behind, so the source's destructor does not close the socket
// this object now owns.
UdpSocket::UdpSocket(UdpSocket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), dst_(o.dst_), dst_len_(o.dst_len_), text_(std::move(o.text_)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  // Without this test a self-move would close the very descriptor it is meant to keep.
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    dst_ = o.dst_;
    dst_len_ = o.dst_len_;
    text_ = std::move(o.text_);
  }
  return *this;
}

void UdpSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, including the destructor's, do nothing; the same number might by then
  // belong to another open file.
  fd_ = -1;
}

Result<size_t> UdpSocket::Send(std::span<const char> bytes) {
  if (fd_ < 0) return Error::New(text::Sprintf("write udp %s: use of closed network connection", text_));
  for (;;) {
    ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dst_),
                         dst_len_);
    // Zero is a success too: an empty span goes out as an empty datagram.
    if (n >= 0) return static_cast<size_t>(n);
    // An interrupted call sent nothing, so repeating it cannot duplicate the datagram.
    if (errno == EINTR) continue;
    return Error::New(text::Sprintf("write udp %s: %s", text_, os::ErrnoText(errno)));
  }
}

Result<UdpSocket> UdpSocket::Dial(std::string_view network, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return Error::New(text::Sprintf("dial %s: %s", network, hp.error().message()));
  auto port = ParsePort(network, hp->port);
  if (!port.ok()) return Error::New(text::Sprintf("dial %s: %s", network, port.error().message()));

  addrinfo hints{};
  // A network other than "udp4" or "udp6" leaves the family open, and the result list then decides
  // it.
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // A null host without AI_PASSIVE resolves to the loopback address, so ":53" sends to this
  // machine.
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  int rc = ::getaddrinfo(host, hp->port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    return Error::New(text::Sprintf("dial %s: lookup %s: %s", network, hp->host, why));
  }
  // Like Go's resolver for "udp", an IPv4 address is preferred when the name has both.
  const addrinfo* pick = res;
  if (hints.ai_family == AF_UNSPEC) {
    for (const addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        pick = p;
        break;
      }
    }
  }
  // The address is copied out because ai_addr points into the list that freeaddrinfo releases.
  sockaddr_storage dst{};
  std::memcpy(&dst, pick->ai_addr, pick->ai_addrlen);
  socklen_t dst_len = pick->ai_addrlen;
  int family = pick->ai_family;
  ::freeaddrinfo(res);

  char hbuf[NI_MAXHOST];
  std::string text;
  // NI_NUMERICHOST formats the address without a reverse lookup. Should even that fail, the text
  // falls back to the address as the caller wrote it.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&dst), dst_len, hbuf, sizeof hbuf, nullptr, 0, NI_NUMERICHOST) == 0) {
    text = family == AF_INET6 ? text::Sprintf("[%s]:%d", hbuf, *port) : text::Sprintf("%s:%d", hbuf, *port);
  } else {
    text = std::string(address);
  }

  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(text::Sprintf("listen %s :0: %s", network, os::ErrnoText(errno)));
  // Zeroed storage leaves the port at 0, which has bind choose a free one. The local family must
  // match the destination's.
  sockaddr_storage local{};
  socklen_t local_len;
  if (family == AF_INET6) {
    auto* l6 = reinterpret_cast<sockaddr_in6*>(&local);
    l6->sin6_family = AF_INET6;
    l6->sin6_addr = in6addr_any;
    local_len = sizeof(sockaddr_in6);
  } else {
    auto* l4 = reinterpret_cast<sockaddr_in*>(&local);
    l4->sin_family = AF_INET;
    l4->sin_addr.s_addr = htonl(INADDR_ANY);
    local_len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
    // The text is built before close, which may overwrite errno.
    Error e = Error::New(text::Sprintf("listen %s :0: %s", network, os::ErrnoText(errno)));
    ::close(fd);
    return e;
  }
  return UdpSocket(fd, dst, dst_len, std::move(text));
}

}  // namespace bp::net
