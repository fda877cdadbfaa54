#pragma once
// The local stream transport of the query link: a listener and its connections on a Linux
// abstract-namespace Unix stream socket whose address is the whole pipe name (for example
// "\\.\pipe\var_run_brindlepath_bp_docdb_metrics_123_ipc"). There is no file: a second listener
// on the same name fails, and nothing stale is ever left behind.
//
// Abstract sockets carry no file permissions, so Accept checks the peer's credentials and
// accepts only a process running as our own effective user or as root; any other peer is closed
// at once and reported through the listener's refusal hook.
//
// Threading: Accept, Read and Write block; Close may be called from any thread at any time and
// wakes a blocked Accept, Read or Write on another thread promptly (each object keeps an eventfd
// that every wait polls beside its socket). The socket's descriptor is released only once no
// thread uses it any more, so a descriptor number is never reused under a running call.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace bp::net {

// Error texts callers may compare against.
inline constexpr std::string_view kPipeClosed = "Pipe has been closed.";           // a cancelled accept
inline constexpr std::string_view kInvalidArgument = "invalid argument";           // accept on a closed listener
inline constexpr std::string_view kConnClosed = "use of closed network connection";  // I/O on a closed connection
inline constexpr std::string_view kEOF = "EOF";                                     // the peer closed its end
// The code of the kEOF error; callers decide on it, never on the text.
inline constexpr std::string_view kCodeEOF = "EOF";

// The longest name an abstract address holds (the socket path field less its leading NUL).
inline constexpr size_t kMaxPipeNameLength = 107;

// The address of a listener or connection: network "pipe", text the pipe name.
struct PipeAddr {
  std::string name;
  std::string_view Network() const { return "pipe"; }
  const std::string& String() const { return name; }
};

namespace detail {
class CancellableFd;
}

// One accepted connection. Read and Write may run on different threads at once.
class LocalConn {
 public:
  ~LocalConn();
  LocalConn(const LocalConn&) = delete;
  LocalConn& operator=(const LocalConn&) = delete;

  // Up to buf.size() bytes, waiting for at least one. The end of the stream (the peer closed,
  // or reset the connection) is the error "EOF"; a connection closed here, before or during the
  // call, gives "use of closed network connection".
  Result<size_t> Read(std::span<char> buf);
  // Writes all of `data` unless an error comes first; the count written so far is lost with
  // the error. A peer that has gone gives the system's "broken pipe" text.
  Result<size_t> Write(std::string_view data);
  // Idempotent: the second and later calls do nothing and return no error.
  Error Close();
  bool Closed() const;

  // Stored and otherwise ignored: nothing here times out.
  Error SetDeadline(SysTime t);
  Error SetReadDeadline(SysTime t);
  Error SetWriteDeadline(SysTime t);

  const PipeAddr& LocalAddr() const { return addr_; }
  const PipeAddr& RemoteAddr() const { return addr_; }

  // The peer's user id as the kernel reported it at accept.
  uint32_t PeerUid() const { return peer_uid_; }

 private:
  friend class LocalListener;
  friend Result<std::unique_ptr<LocalConn>> DialLocal(const std::string& name);
  LocalConn(std::unique_ptr<detail::CancellableFd> fd, std::string name, uint32_t peer_uid);
  // The connection on socket `fd` (taken over, also on failure).
  static Result<std::unique_ptr<LocalConn>> Adopt(int fd, const std::string& name, uint32_t peer_uid);

  std::unique_ptr<detail::CancellableFd> fd_;
  PipeAddr addr_;
  uint32_t peer_uid_;
  std::optional<SysTime> read_deadline_;
  std::optional<SysTime> write_deadline_;
};

class LocalListener {
 public:
  // Called with a one-line description of every peer refused for its credentials.
  using RefusalHook = std::function<void(const std::string& line)>;

  // Binds and listens on `name`. A name that is empty, longer than kMaxPipeNameLength or holds
  // a NUL gives "Invalid pipe address '<name>'."; a name another listener holds gives the
  // system's "address already in use" text after "listen <name>: ".
  static Result<std::unique_ptr<LocalListener>> Listen(const std::string& name, RefusalHook on_refused = {});

  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // The next peer of our own user or root. A client that connected and went again before its
  // turn is skipped, as is every refused peer. Closing the listener during the wait gives
  // "Pipe has been closed."; an Accept after Close gives "invalid argument".
  Result<std::unique_ptr<LocalConn>> Accept();
  // Idempotent: the second and later calls do nothing and return no error.
  Error Close();

  const PipeAddr& Addr() const { return addr_; }

 private:
  LocalListener(std::unique_ptr<detail::CancellableFd> fd, std::string name, RefusalHook on_refused);

  std::unique_ptr<detail::CancellableFd> fd_;
  PipeAddr addr_;
  RefusalHook on_refused_;
};

// The client side, for the peers that write to the link (and for tests): connects to the
// listener on `name`.
Result<std::unique_ptr<LocalConn>> DialLocal(const std::string& name);

}  // namespace bp::net
