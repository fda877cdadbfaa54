/*
 * Makes the clients that the sender loops write to, as thin wrappers that pass each call on to one
 * UDP socket. NewClient compares the address with the test address first, then turns "auto" into a
 * concrete network, and only then dials. Failures come back as error results, and the caller owns
 * the client it gets.
 */
#include "runtime/aggregator/client.h"

#include "platform/net/udp.h"
#include "runtime/aggregator/test_client.h"
#include "core/text/gotext.h"

namespace bp::aggregator {
namespace {

class UdpClient final : public Client {
 public:
  explicit UdpClient(net::UdpSocket socket) : socket_(std::move(socket)) {}

  std::string Addr() const override { return socket_.Addr(); }
  void Close() override { socket_.Close(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<size_t> Write(std::span<const char> bytes) override { return socket_.Send(bytes); }

 private:
  net::UdpSocket socket_;
};

}  // namespace

Result<std::unique_ptr<Client>> NewUdpClient(std::string_view network, std::string_view address) {
  auto socket = net::UdpSocket::Dial(network, address);
  if (!socket.ok()) return socket.error();
  return std::unique_ptr<Client>(std::make_unique<UdpClient>(std::move(*socket)));
}

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  if (address == kTestDummyAddress) {
    return NewTestClient();
  }
  if (network == "auto") network = !address.empty() && address[0] == '/' ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") return NewUdpClient(network, address);
  if (network == "unix") return Error::Coded(std::string(kCodeSocketTypeNotSupported), std::string(kSocketTypeNotSupported));
  return Error::New(text::Sprintf("dial %s: unknown network %s", network, network));
}

}  // namespace bp::aggregator
