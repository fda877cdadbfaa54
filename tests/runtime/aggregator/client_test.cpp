/*
 * Checks which network and address pairs NewClient accepts, what Write reports and what reaches
 * the other end. NewClient returns a result, so ok() is asserted before the client is
 * dereferenced. Real datagrams go to a loopback listener, while the address STA_test_dummy gives
 * an in-memory client whose text is read back through the free function TestClientBuffer.
 */
#include "runtime/aggregator/client.h"
#include "runtime/aggregator/test_client.h"

#include <gtest/gtest.h>

#include "peers/aggregator_listener.h"

namespace bp::aggregator {
namespace {

TEST(AggregatorClient, NetworksAndAddresses) {
  // The network unix is refused with a host and port but accepted with STA_test_dummy, so that
  // address counts before the network does.
  struct Case {
    std::string network, address, error;  // error empty: a client is made
  } cases[] = {
      {"auto", "/var/run/brindlepath/bp-aggregator/ipc.gob", "socket type not supported by OS"},
      {"unix", "127.0.0.1:8034", "socket type not supported by OS"},
      {"auto", "127.0.0.1:8034", ""},
      {"udp4", "127.0.0.1:8034", ""},
      {"udp", "localhost:8034", ""},
      {"udp", "127.0.0.1", "dial udp: address 127.0.0.1: missing port in address"},
      {"udp", "127.0.0.1:99999", "dial udp: address 99999: invalid port"},
      {"udp", "127.0.0.1:http", "dial udp: lookup udp/http: unknown port"},
      {"udp", "a:b:c", "dial udp: address a:b:c: too many colons in address"},
      {"tcp", "127.0.0.1:8034", "dial tcp: unknown network tcp"},
      {"unix", "STA_test_dummy", ""},
  };
  for (const auto& c : cases) {
    auto r = NewClient(c.network, c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.network << " " << c.address << ": " << r.error().message();
      EXPECT_TRUE((*r)->IsPacketOriented());
    } else {
      ASSERT_FALSE(r.ok()) << c.network << " " << c.address;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(AggregatorClient, UdpDatagramsReachTheListener) {
  bp::testing::AggregatorListener peer("text");
  auto c = NewClient("auto", peer.address());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->Addr(), peer.address());
  // An empty write still sends a datagram, so two records are awaited below for one line of text.
  auto w = (*c)->Write({});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 0u);
  std::string line = "m 1 g\n";
  w = (*c)->Write(line);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, line.size());
  auto recs = peer.WaitFor(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["kind"], "empty");
  EXPECT_EQ(recs[1]["lines"][0], "m 1 g");
  (*c)->Close();
  EXPECT_FALSE((*c)->Write(line).ok());
}

TEST(AggregatorClient, EmptyDatagramWithoutListenerSucceeds) {
  // A port that was bound and released, so nothing listens on it.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  auto c = NewClient("auto", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE((*c)->Write({}).ok());
  // On a connected UDP socket a refusal caused by one datagram shows up at a later call, so a
  // single write would not reveal it.
  EXPECT_TRUE((*c)->Write({}).ok());
}

TEST(AggregatorClient, TestClientKeepsLinesAndIsCapped) {
  auto c = NewClient("udp", "STA_test_dummy");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->Addr(), "dummy");
  ASSERT_TRUE((*c)->Write(std::string("a 1 g")).ok());
  ASSERT_TRUE((*c)->Write(std::string("b 2 g\n")).ok());
  // The first write had no line end and gained one; the second had its own and got no extra.
  EXPECT_EQ(TestClientBuffer(), "a 1 g\nb 2 g\n");

  std::string chunk(4096, 'x');
  for (size_t i = 0; i < kTestBufferCap / chunk.size() + 10; ++i) {
    auto w = (*c)->Write(chunk);
    ASSERT_TRUE(w.ok());
    // The full 4096 is reported even once the buffer has reached its cap and drops the data.
    EXPECT_EQ(*w, chunk.size());
  }
  EXPECT_EQ(TestClientBuffer().size(), kTestBufferCap);
  EXPECT_EQ(TestClientBuffer().substr(0, 12), "a 1 g\nb 2 g\n");

  // A new test client starts with an empty buffer.
  auto d = NewClient("auto", "STA_test_dummy");
  // The buffer is shared: c still exists, yet its text is gone too.
  EXPECT_EQ(TestClientBuffer(), "");
}

}  // namespace
}  // namespace bp::aggregator
