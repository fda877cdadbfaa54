#pragma once
// A connection to the local aggregator agent: a UDP socket that sends one datagram per Write,
// or the in-process test client. A client belongs to one task at a time; only the test
// client's buffer is shared, and it is locked.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace bp::aggregator {

// The error of an address that names a Unix socket path, and its code, on which the metrics
// sender decides to skip the address at once.
inline constexpr std::string_view kSocketTypeNotSupported = "socket type not supported by OS";
inline constexpr std::string_view kCodeSocketTypeNotSupported = "SocketTypeNotSupported";
// The address that selects the test client, whatever the network.
inline constexpr std::string_view kTestDummyAddress = "STA_test_dummy";

class Client {
 public:
  virtual ~Client() = default;
  // The destination as text, for log lines.
  virtual std::string Addr() const = 0;
  virtual void Close() = 0;
  // True when every Write is one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Forgets a broken connection; nothing to do for UDP.
  virtual void Reset() = 0;
  // Sends the bytes; gives the count written, or the error.
  virtual Result<size_t> Write(std::span<const char> bytes) = 0;
};

// network "udp", "udp4", "udp6": a UDP client; "unix": the kSocketTypeNotSupported error; "auto":
// "unix" for an address beginning with '/', else "udp". The address "STA_test_dummy" gives the
// test client for any network. A UDP address is host:port (IPv6 hosts in brackets), resolved
// once here; an unknown network is an error too.
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// A UDP client: a socket bound to an ephemeral local port on all interfaces, sending each Write
// as one datagram to the destination resolved now.
Result<std::unique_ptr<Client>> NewUdpClient(std::string_view network, std::string_view address);

}  // namespace bp::aggregator
