/*
 * Stands in for a real client by appending each write to a buffer shared by the whole process. All
 * access goes through g_test_mu, so a test may read while a sender writes.
 */
#include "runtime/aggregator/test_client.h"

#include <algorithm>
#include <mutex>
#include <string_view>

namespace bp::aggregator {
namespace {

std::mutex g_test_mu;
std::string g_test_buffer;  // guarded by g_test_mu

class TestClient final : public Client {
 public:
  std::string Addr() const override { return "dummy"; }
  void Close() override {}
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<size_t> Write(std::span<const char> bytes) override {
    std::lock_guard lk(g_test_mu);
    auto keep = [](std::string_view s) {
      // The inner min keeps the unsigned subtraction from wrapping. A write that does not fit is
      // cut at the cap.
      size_t room = kTestBufferCap - std::min(kTestBufferCap, g_test_buffer.size());
      g_test_buffer.append(s.substr(0, std::min(room, s.size())));
    };
    keep(std::string_view(bytes.data(), bytes.size()));
    // Emptiness is tested first because back() needs an element; an empty write leaves a bare
    // newline.
    if (bytes.empty() || bytes.back() != '\n') keep("\n");
    return bytes.size();
  }
};

}  // namespace

std::unique_ptr<Client> NewTestClient() {
  {
    std::lock_guard lk(g_test_mu);
    g_test_buffer.clear();
  }
  return std::make_unique<TestClient>();
}

std::string TestClientBuffer() {
  std::lock_guard lk(g_test_mu);
  return g_test_buffer;
}

}  // namespace bp::aggregator
