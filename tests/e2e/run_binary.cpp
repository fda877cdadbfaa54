/*
 * Runs a child with stdout and stderr on two pipes and drains both in one poll loop, so a full
 * pipe cannot stall the child while the other is being read. RunBinary puts BP_AGENT_BINARY before
 * the arguments and hands over to RunProgram. Reading ends at end of file on both pipes or at the
 * deadline; output gathered before a kill is kept.
 */
#include "e2e/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace bp::e2e {

RunResult RunBinary(const std::vector<std::string>& args, const std::vector<std::string>& env, int timeout_ms) {
  std::vector<std::string> argv{BP_AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, env, timeout_ms);
}

RunResult RunProgram(const std::vector<std::string>& argv_s, const std::vector<std::string>& env, int timeout_ms) {
  RunResult r;
  int out[2], err[2];
  // Close-on-exec drops the original pipe ends at exec; the dup2 copies on 1 and 2 lack the flag
  // and survive.
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_s = WithSanitizerOptions(env);
  // The driver's shared-memory counters are set up before main; a stale /dev/shm file of an
  // earlier process with the same pid makes it print a warning that would pollute stderr.
  env_s.push_back("MONGOC_DISABLE_SHM=1");
  // Taken only after the last push_back, since growing env_s could move the strings and leave
  // these pointers dangling.
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool killed = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    // An interrupted poll retries with the time left recomputed, so signals do not extend the
    // deadline.
    if (n < 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(f.fd, buf, sizeof buf);
      if (got > 0) {
        (f.fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else {
        ::close(f.fd);
        // poll skips negative descriptors, so the finished stream no longer wakes the loop.
        f.fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
  }
  // Death by a signal leaves -1, while a failed execve shows as 127.
  if (!killed && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

}  // namespace bp::e2e
