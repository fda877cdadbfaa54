#include "platform/net/local_socket.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/scope_exit.h"

namespace bp::net {
namespace {

using namespace std::chrono_literals;
using bp::testing::ScopeExit;

// A name no other test (or test process) uses.
std::string UniqueName(const std::string& tag) {
  static std::atomic<int> n{0};
  return "\\\\.\\pipe\\bp_test_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

// Records a failure and returns null when Listen fails, because a gtest ASSERT cannot leave a
// function that returns a value. Callers therefore check the pointer before using it.
std::unique_ptr<LocalListener> MustListen(const std::string& name, LocalListener::RefusalHook hook = {}) {
  auto l = LocalListener::Listen(name, std::move(hook));
  if (!l.ok()) ADD_FAILURE() << l.error().message();
  return l.ok() ? std::move(*l) : nullptr;
}

// Loops because a stream read may bring only part of what was sent. An error or the end of the
// stream stops it early with what has arrived, and the result can be longer than want when more
// bytes are waiting.
std::string ReadAll(LocalConn& c, size_t want) {
  std::string got;
  char buf[64];
  while (got.size() < want) {
    auto n = c.Read(buf);
    if (!n.ok()) break;
    got.append(buf, *n);
  }
  return got;
}

TEST(LocalSocket, NamesThatCannotBeAddressesAreRefused) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::string longest(kMaxPipeNameLength, 'n');
  const std::vector<Case> cases = {
      {"", false},
      {longest + "x", false},
      {std::string("a\0b", 3), false},
      {longest.substr(0, 80) + std::to_string(::getpid()), true},
  };
  for (const Case& c : cases) {
    auto l = LocalListener::Listen(c.name);
    EXPECT_EQ(l.ok(), c.ok) << c.name.size();
    if (!c.ok) {
      EXPECT_EQ(l.error().message(), "Invalid pipe address '" + c.name + "'.");
    }
  }
}

TEST(LocalSocket, OnlyTheFirstListenerHoldsTheName) {
  const std::string name = UniqueName("first");
  auto first = MustListen(name);
  ASSERT_TRUE(first);
  auto second = LocalListener::Listen(name);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "listen " + name + ": address already in use");
  // Nothing is left behind once the first lets go.
  ASSERT_FALSE(first->Close());
  EXPECT_TRUE(LocalListener::Listen(name).ok());
}

TEST(LocalSocket, CloseWakesABlockedAcceptAndLaterAcceptsAreInvalid) {
  const std::string name = UniqueName("wake");
  auto l = MustListen(name);
  ASSERT_TRUE(l);
  auto pending = std::async(std::launch::async, [&] { return l->Accept(); });
  // Should the close not wake it, a client does: the future's destructor must not wait forever.
  ScopeExit unblock([&] {
    if (pending.valid() && pending.wait_for(0s) != std::future_status::ready) (void)DialLocal(name);
  });
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout) << "accept returned without a client";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(l->Close());
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kPipeClosed);

  EXPECT_FALSE(l->Close()) << "a second close is no error";
  auto again = l->Accept();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), kInvalidArgument);
}

TEST(LocalSocket, BytesFlowBothWaysAndThePeerClosingIsTheEnd) {
  const std::string name = UniqueName("flow");
  auto l = MustListen(name);
  ASSERT_TRUE(l);
  // A client that came and went before the accept does not spoil the next one.
  ASSERT_TRUE(DialLocal(name).ok());
  auto client = DialLocal(name);
  ASSERT_TRUE(client.ok()) << client.error().message();

  auto gone = l->Accept();
  ASSERT_TRUE(gone.ok());
  char b[4];
  auto eof = (*gone)->Read(b);
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().message(), kEOF);

  auto server = l->Accept();
  ASSERT_TRUE(server.ok()) << server.error().message();
  EXPECT_EQ((*server)->LocalAddr().String(), name);
  EXPECT_EQ((*server)->RemoteAddr().Network(), "pipe");
  EXPECT_EQ((*server)->PeerUid(), ::geteuid());

  // More than a socket buffer holds, so the writer must wait for the reader on the way.
  const std::string big(1 << 20, 'q');
  auto writer = std::async(std::launch::async, [&] { return (*client)->Write(big); });
  ScopeExit unblock([&] { (void)(*server)->Close(); });  // a reader that stopped early ends the write
  EXPECT_EQ(ReadAll(**server, big.size()), big);
  ASSERT_TRUE(writer.get().ok());
  ASSERT_TRUE((*server)->Write("back").ok());
  EXPECT_EQ(ReadAll(**client, 4), "back");

  (void)(*client)->Close();
  auto end = (*server)->Read(b);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().message(), kEOF);
  auto broken = (*server)->Write(std::string(1 << 20, 'x'));
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message().find("broken pipe"), std::string::npos) << broken.error().message();
}

TEST(LocalSocket, ClosingAConnectionWakesItsBlockedRead) {
  const std::string name = UniqueName("read");
  auto l = MustListen(name);
  ASSERT_TRUE(l);
  auto client = DialLocal(name);
  ASSERT_TRUE(client.ok());
  auto server = l->Accept();
  ASSERT_TRUE(server.ok());
  LocalConn& conn = **server;
  auto reading = std::async(std::launch::async, [&] {
    char b[8];
    return conn.Read(b);
  });
  ScopeExit unblock([&] { (void)(*client)->Write("x"); });  // should the close not wake the read
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(conn.Close());
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  auto r = reading.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kConnClosed);
  EXPECT_FALSE(conn.Close()) << "a second close is no error";
  EXPECT_TRUE(conn.Closed());
  // Our side is really gone: the client sees the end of the stream.
  char b[4];
  auto eof = (*client)->Read(b);
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().message(), kEOF);
}

// A peer running as another user is closed before anyone sees it; the next peer of our own
// user is the one Accept hands out.
TEST(LocalSocket, PeersOfOtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const std::string name = UniqueName("uid");
  std::mutex mu;
  std::vector<std::string> refusals;
  auto l = MustListen(name, [&](const std::string& line) {
    std::lock_guard lk(mu);
    refusals.push_back(line);
  });
  ASSERT_TRUE(l);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: the parent has other threads. The listener may close
    // us before the write: that is an error here, not a SIGPIPE; and a listener that never
    // closes us ends the wait with a status of its own instead of keeping the parent waiting.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) ::_exit(3);
    timeval limit{20, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) ::_exit(5);
    [[maybe_unused]] ssize_t w = ::send(fd, "evil", 4, MSG_NOSIGNAL);
    char b[4];
    ssize_t n = ::read(fd, b, sizeof b);  // the agent closes us: end of stream or reset
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ::_exit(6);
    ::_exit(n <= 0 ? 0 : 4);
  }
  bool reaped = false;
  int status = 0;
  auto accepted = std::async(std::launch::async, [&] { return l->Accept(); });
  // Runs before the future's destructor: a failed assertion below leaves neither a blocked
  // accept nor a running child behind.
  ScopeExit cleanup([&] {
    (void)l->Close();
    if (!reaped) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  });
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  reaped = true;
  ASSERT_TRUE(WIFEXITED(status)) << "the refused peer died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the refused peer was not closed (6: not within 20 s)";
  EXPECT_EQ(accepted.wait_for(50ms), std::future_status::timeout) << "the refused peer was handed out";

  auto friendly = DialLocal(name);
  ASSERT_TRUE(friendly.ok());
  ASSERT_TRUE((*friendly)->Write("ok").ok());
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  auto conn = accepted.get();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(ReadAll(**conn, 2), "ok");
  std::lock_guard lk(mu);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(refusals[0].find("uid 65534"), std::string::npos) << refusals[0];
}

}  // namespace
}  // namespace bp::net
