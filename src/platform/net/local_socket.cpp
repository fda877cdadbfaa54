#include "platform/net/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "platform/os/errno_text.h"

namespace bp::net {

namespace {

using os::ErrnoText;

// The length limit is what keeps the copy in AbstractAddress inside sun_path, so the name must be
// checked before an address is built.
bool ValidName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxPipeNameLength && name.find('\0') == std::string::npos;
}

// The abstract address of `name`: a leading NUL, then the name's bytes (no terminator).
socklen_t AbstractAddress(const std::string& name, sockaddr_un* sa) {
  // The zero fill also supplies the leading NUL that marks the address as abstract.
  std::memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  std::memcpy(sa->sun_path + 1, name.data(), name.size());
  // The kernel compares abstract names by this length. Passing sizeof *sa would make the trailing
  // zeros part of the name and give a different address.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

}  // namespace

namespace detail {

// A non-blocking socket plus an eventfd that Close makes readable. Every blocking call enters
// first (failing once closed), polls both, and leaves; the descriptors are released by
// whichever of Close and the last leaving call comes last.
class CancellableFd {
 public:
  CancellableFd(int fd, int efd) : fd_(fd), efd_(efd) {}
  // Does not wait for entered calls, so the object must outlive every call made on it. After a
  // Close that already released, the descriptors are -1 and nothing is closed twice.
  ~CancellableFd() { Release(); }

  // False once closed. On true, fd() stays valid until the matching Leave.
  bool Enter() {
    // The closed check and the count change under one lock, so Close either sees this user or
    // turns it away.
    std::lock_guard lk(mu_);
    if (closed_) return false;
    ++users_;
    return true;
  }
  void Leave() {
    std::lock_guard lk(mu_);
    // With the closed flag set no new user can enter, so a count of zero is final.
    if (--users_ == 0 && closed_) ReleaseLocked();
  }
  // Returns whether this call did the closing.
  bool Close() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    // The counter is not read back, so the eventfd stays readable and wakes every waiting thread,
    // including one that reaches poll after this write.
    uint64_t one = 1;
    // The eventfd only ever counts up; a failed write leaves a counter that is already non-zero.
    [[maybe_unused]] ssize_t n = ::write(efd_, &one, sizeof one);
    // With calls still inside, the release is left to the last Leave.
    if (users_ == 0) ReleaseLocked();
    return true;
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Read without the lock: between Enter and Leave the count is above zero, which keeps Close and
  // Leave from changing fd_.
  int fd() const { return fd_; }

  enum class Wait { kReady, kClosed, kError };
  // Waits until the socket has `events` or the object is closed. REQUIRES: entered.
  Wait WaitFor(short events, int* err) {
    for (;;) {
      pollfd p[2] = {{fd_, events, 0}, {efd_, POLLIN, 0}};
      // There is no timeout; just the socket, the eventfd or a signal ends the wait.
      int rc = ::poll(p, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        *err = errno;
        return Wait::kError;
      }
      // Closing is tested first, so it wins when the socket is ready at the same moment.
      if (p[1].revents != 0) return Wait::kClosed;
      // POLLERR and POLLHUP count as ready too; the caller's next system call then reports what
      // happened.
      if (p[0].revents != 0) return Wait::kReady;
    }
  }

 private:
  void Release() {
    std::lock_guard lk(mu_);
    ReleaseLocked();
  }
  // REQUIRES: mu_ held. Setting both descriptors to -1 makes a later release do nothing, rather
  // than close a number the process has since reused.
  void ReleaseLocked() {
    if (fd_ >= 0) ::close(fd_);
    if (efd_ >= 0) ::close(efd_);
    fd_ = efd_ = -1;
  }

  mutable std::mutex mu_;
  int fd_;
  int efd_;
  int users_ = 0;        // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// Holds an entry for the life of a scope.
class Entered {
 public:
  // The result of Enter is kept because a refused entry must not be matched by a Leave, which
  // would take the count below zero.
  explicit Entered(CancellableFd& c) : c_(c), ok_(c.Enter()) {}
  ~Entered() {
    if (ok_) c_.Leave();
  }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  bool ok() const { return ok_; }

 private:
  CancellableFd& c_;
  bool ok_;
};

}  // namespace detail

namespace {

// Wraps a socket in a CancellableFd, or gives the eventfd error (closing the socket).
Result<std::unique_ptr<detail::CancellableFd>> Wrap(int fd) {
  // It starts at zero, so it is not readable until Close writes. Non-blocking mode keeps that
  // write, made under the mutex, from stalling.
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Error::New("eventfd: " + ErrnoText(err));
  }
  return std::make_unique<detail::CancellableFd>(fd, efd);
}

}  // namespace

// ---- connection ----

LocalConn::LocalConn(std::unique_ptr<detail::CancellableFd> fd, std::string name, uint32_t peer_uid)
    : fd_(std::move(fd)), addr_{std::move(name)}, peer_uid_(peer_uid) {}

// Takes over fd at once: if Wrap fails it has already closed the socket, so the caller must not
// close it again.
Result<std::unique_ptr<LocalConn>> LocalConn::Adopt(int fd, const std::string& name, uint32_t peer_uid) {
  Result<std::unique_ptr<detail::CancellableFd>> w = Wrap(fd);
  if (!w.ok()) return w.error();
  return std::unique_ptr<LocalConn>(new LocalConn(std::move(*w), name, peer_uid));
}

LocalConn::~LocalConn() { (void)Close(); }

Result<size_t> LocalConn::Read(std::span<char> buf) {
  detail::Entered in(*fd_);
  if (!in.ok()) return Error::New(std::string(kConnClosed));
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::recv(fd_->fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Error::Coded(std::string(kCodeEOF), std::string(kEOF));
    int err = errno;
    if (err == ECONNRESET) return Error::Coded(std::string(kCodeEOF), std::string(kEOF));
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Error::New("read " + addr_.name + ": " + ErrnoText(err));
    switch (fd_->WaitFor(POLLIN, &err)) {
      case detail::CancellableFd::Wait::kReady:
        break;
      case detail::CancellableFd::Wait::kClosed:
        return Error::New(std::string(kConnClosed));
      case detail::CancellableFd::Wait::kError:
        return Error::New("read " + addr_.name + ": " + ErrnoText(err));
    }
  }
}

// Loops over partial sends: if 4 of 10 bytes are taken, the next send starts at offset 4 with 6
// left. Empty data returns 0 without a system call.
Result<size_t> LocalConn::Write(std::string_view data) {
  detail::Entered in(*fd_);
  if (!in.ok()) return Error::New(std::string(kConnClosed));
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE would by default
    // end the process.
    ssize_t n = ::send(fd_->fd(), data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Error::New("write " + addr_.name + ": " + ErrnoText(err));
    // The send buffer is full, so this waits until the peer has drained some of it.
    switch (fd_->WaitFor(POLLOUT, &err)) {
      case detail::CancellableFd::Wait::kReady:
        break;
      case detail::CancellableFd::Wait::kClosed:
        return Error::New(std::string(kConnClosed));
      case detail::CancellableFd::Wait::kError:
        return Error::New("write " + addr_.name + ": " + ErrnoText(err));
    }
  }
  return done;
}

Error LocalConn::Close() {
  // The result, whether this call did the closing, is dropped, which is why repeated calls look
  // alike.
  fd_->Close();
  return Error();
}

bool LocalConn::Closed() const { return fd_->closed(); }

Error LocalConn::SetDeadline(SysTime t) {
  read_deadline_ = t;
  write_deadline_ = t;
  return Error();
}
Error LocalConn::SetReadDeadline(SysTime t) {
  read_deadline_ = t;
  return Error();
}
Error LocalConn::SetWriteDeadline(SysTime t) {
  write_deadline_ = t;
  return Error();
}

// ---- listener ----

LocalListener::LocalListener(std::unique_ptr<detail::CancellableFd> fd, std::string name, RefusalHook on_refused)
    : fd_(std::move(fd)), addr_{std::move(name)}, on_refused_(std::move(on_refused)) {}

LocalListener::~LocalListener() { (void)Close(); }

Result<std::unique_ptr<LocalListener>> LocalListener::Listen(const std::string& name, RefusalHook on_refused) {
  if (!ValidName(name)) return Error::New("Invalid pipe address '" + name + "'.");
  // Accept depends on SOCK_NONBLOCK: a blocking accept4 would never reach the poll that notices
  // Close.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New("listen " + name + ": " + ErrnoText(errno));
  sockaddr_un sa;
  socklen_t len = AbstractAddress(name, &sa);
  // The short circuit skips listen when bind fails, so errno belongs to the step that failed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 8) != 0) {
    int err = errno;
    ::close(fd);
    return Error::New("listen " + name + ": " + ErrnoText(err));
  }
  Result<std::unique_ptr<detail::CancellableFd>> w = Wrap(fd);
  if (!w.ok()) return w.error();
  return std::unique_ptr<LocalListener>(new LocalListener(std::move(*w), name, std::move(on_refused)));
}

Result<std::unique_ptr<LocalConn>> LocalListener::Accept() {
  detail::Entered in(*fd_);
  if (!in.ok()) return Error::New(std::string(kInvalidArgument));
  const uint32_t self = static_cast<uint32_t>(::geteuid());
  for (;;) {
    int c = ::accept4(fd_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      // A client that came and went before its turn, or a signal: try again.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return Error::New("accept " + addr_.name + ": " + ErrnoText(err));
      switch (fd_->WaitFor(POLLIN, &err)) {
        case detail::CancellableFd::Wait::kReady:
          continue;
        case detail::CancellableFd::Wait::kClosed:
          return Error::New(std::string(kPipeClosed));
        case detail::CancellableFd::Wait::kError:
          return Error::New("accept " + addr_.name + ": " + ErrnoText(err));
      }
    }
    ucred cred{};
    socklen_t cl = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0) {
      int err = errno;
      ::close(c);
      if (on_refused_) on_refused_("refused a peer on " + addr_.name + ": no credentials: " + ErrnoText(err));
      continue;
    }
    if (cred.uid != self && cred.uid != 0) {
      ::close(c);
      if (on_refused_) {
        const std::string allowed = self == 0 ? "root" : "uid " + std::to_string(self) + " or root";
        on_refused_("refused a peer on " + addr_.name + ": pid " + std::to_string(cred.pid) + " runs as uid " +
                    std::to_string(cred.uid) + ", not as " + allowed);
      }
      continue;
    }
    if (fd_->closed()) {  // closed while this client was being taken: it is not handed out
      ::close(c);
      return Error::New(std::string(kPipeClosed));
    }
    return LocalConn::Adopt(c, addr_.name, cred.uid);
  }
}

Error LocalListener::Close() {
  fd_->Close();
  return Error();
}

// ---- client ----

Result<std::unique_ptr<LocalConn>> DialLocal(const std::string& name) {
  if (!ValidName(name)) return Error::New("Invalid pipe address '" + name + "'.");
  // Left blocking for connect, which then waits when the listener's backlog is full; a
  // non-blocking Unix socket would fail with EAGAIN.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New("dial " + name + ": " + ErrnoText(errno));
  sockaddr_un sa;
  socklen_t len = AbstractAddress(name, &sa);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    int err = errno;
    ::close(fd);
    return Error::New("dial " + name + ": " + ErrnoText(err));
  }
  // Read and Write need O_NONBLOCK semantics from here on; it is added to the current flags so
  // that the others are kept.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    return Error::New("dial " + name + ": " + ErrnoText(err));
  }
  return LocalConn::Adopt(fd, name, static_cast<uint32_t>(::geteuid()));
}

}  // namespace bp::net
