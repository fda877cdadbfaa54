#pragma once
// The agent link: a restartable local channel with the capture agent on the same machine. This
// agent listens on a local socket named after a file-system path; for every connection the link
// runs a fixed set of connection functions, each on its own thread. A new connection replaces
// the previous one: the previous one is closed and its workers are awaited before the new
// workers start. The link runs until it is asked to stop, every function has finished for good,
// or a function asks to end it, and reports its state under its task name ("Started", "OK",
// "Error", "Exited").
//
// Threading: the link task, its stopper and the workers share one link mutex over the
// connection holders, the function list and the restart signal; the control pair and the
// connections are thread-safe themselves.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/task.h"
#include "platform/net/local_socket.h"

namespace bp::link {

// What a connection function tells the link when it returns.
using CommFuncExitcode = uint8_t;
inline constexpr CommFuncExitcode kDoneWithConnection = 0;  // run again on the next connection
inline constexpr CommFuncExitcode kFinished = 1;            // never run again
// Any other code ends the link.

// A peer of another user is refused with a warning; repeated refusals are logged at most this
// often, whoever knocks.
inline constexpr Duration kRefusedPeerLogInterval = std::chrono::minutes(5);

// Given the connection and its restart signal (closed when the link drops this connection).
using CommFunc = std::function<CommFuncExitcode(const std::shared_ptr<net::LocalConn>& conn, Done& restart)>;

// Starts a task on a new thread (the start-up passes its restart-on-panic starter).
using Starter = std::function<void(std::function<void()> task)>;

// The atomic on/off flag.
class AtomicBool {
 public:
  bool Get() const { return word_.load() != 0; }
  // Stores `v` and returns the value before.
  bool Set(bool v) { return word_.exchange(v ? 1u : 0u) != 0; }

 private:
  std::atomic<uint32_t> word_{0};
};

// The link's control pair: the orderly stop closes exit_request; the link closes
// exit_completed once it has stopped and every worker has returned.
struct LinkControl {
  Done exit_request;
  Done exit_completed;
};

// Starts one of the link's own threads (its stopper, a worker); it may throw when no thread can
// be started. Tests put failures in here.
using TaskStarter = std::function<Task(std::string name, std::function<void()> body)>;

struct LinkOptions {
  Duration accept_retry_pause = std::chrono::milliseconds(250);  // after a failed accept
  TaskStarter start_task = StartTask;
};

// The socket path of the query link: run_dir / "<program>_<host_id>" / "ipc".
std::string CaptureAgentSocketPath(const std::string& run_dir, const std::string& program, uint64_t host_id);

// The local socket name of a path: "\\.\pipe\" and the scrubbed form of the trimmed path; an
// empty scrubbed form, or one holding '?', is the error "invalid socket name".
Result<std::string> PipeName(const std::string& socket_path);

// Starts the link on `socket_path` through `starter` and returns its control pair. With no
// functions nothing starts and exit_completed is closed already. Only the listening side
// exists. A panic in the link task leaves the listener closed, so the starter's restart can
// listen again; exit_completed is closed only when the link really ends.
//
// Fatal at start, through the log (status 1): a path whose directory part is empty, "." or a
// root ("invalid socket path" and the path); a directory that cannot be made ("error creating
// run dir:" and the error); a name that cannot be listened on (the error, e.g. "invalid socket
// name", or another agent holding the name).
std::shared_ptr<LinkControl> ConnectAgents(const std::string& socket_path, const std::string& checkin_name,
                                           const Starter& starter, std::vector<CommFunc> functions,
                                           LinkOptions options = {});

// The query link's task name: its check-in reports, its row in the entry's task table and its
// restart-on-panic runner all go by it.
inline constexpr const char* kQueryLinkTask = "connectToSniffer";

// The query link: ConnectAgents on CaptureAgentSocketPath with the task name kQueryLinkTask.
std::shared_ptr<LinkControl> ConnectToCaptureAgent(const std::string& run_dir, const std::string& program,
                                              uint64_t host_id, const Starter& starter,
                                              std::vector<CommFunc> functions, LinkOptions options = {});

}  // namespace bp::link
