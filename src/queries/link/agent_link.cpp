#include "queries/link/agent_link.h"

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "core/metric_name.h"
#include "core/task.h"
#include "core/text/ascii.h"
#include "runtime/log/current_error.h"
#include "runtime/log/log.h"
#include "service/reports/checkin/checkin.h"

namespace bp::link {

namespace fs = std::filesystem;

// Closing a listener or connection here only ends it: a second close, or one the peer got to
// first, has nothing to report, so those results are dropped on purpose.

namespace {

// Go's filepath.Dir: the part before the last '/', cleaned; "." when there is none.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash goes into the normalisation, so "/ipc" leaves a root rather than an empty text;
  // Prepare recognises a root by its last separator and refuses it.
  std::string dir = fs::path(path.substr(0, slash + 1)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

std::string LowerFirst(std::string s) {
  // "Permission denied" becomes "permission denied", but a text that opens with two capitals, such
  // as "EOF", keeps its case.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// Every missing directory of `dir` is made with mode 0755; the first failure is returned as Go's
// os.MkdirAll words it.
Error MakeDirs(const std::string& dir) {
  fs::path built;
  for (const fs::path& part : fs::path(dir)) {
    built /= part;
    std::error_code ec;
    // Directories that exist are skipped before the mode is touched, so they keep their own
    // permissions.
    if (fs::is_directory(built, ec)) continue;
    // create_directory gives false without an error when another process made the directory in the
    // meantime, so false alone is not a failure.
    if (!fs::create_directory(built, ec) && ec) return Error::New("mkdir " + built.string() + ": " + LowerFirst(ec.message()));
    // Creation is subject to the process umask, so the mode is set in a second step. An error here
    // is not reported.
    fs::permissions(built, fs::perms(0755), fs::perm_options::replace, ec);
  }
  return Error();
}

struct Func {
  CommFunc fn;
  bool finished = false;
};

// What belongs to one run of the link task: its listener, its internal stop signal and whether
// it ended by an exception (the starter then runs the task again). Connections, workers and
// their wait group outlast a run.
struct RunState : std::enable_shared_from_this<RunState> {
  std::shared_ptr<net::LocalListener> listener;
  Done int_stop;
  std::atomic<bool> restarting{false};
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::string path, std::string name, std::vector<CommFunc> fns, LinkOptions options,
       std::shared_ptr<LinkControl> control)
      : path_(std::move(path)), name_(std::move(name)), options_(options), control_(std::move(control)) {
    for (CommFunc& f : fns) funcs_.push_back(Func{std::move(f)});
  }

  // One run of the link task; the starter may run it again after a panic.
  void Run() {
    checkin::Update(name_, checkin::kStarted, "");
    auto run = std::make_shared<RunState>();
    struct OnExit {
      Link* self;
      RunState& run;
      int uncaught = std::uncaught_exceptions();
      ~OnExit() {
        // Leaving by an exception: the stopper leaves the rest to the next run.
        if (std::uncaught_exceptions() > uncaught) run.restarting.store(true);
        if (run.listener) (void)run.listener->Close();
        run.int_stop.close();
        checkin::Update(self->name_, checkin::kExited, "");
      }
    } on_exit{this, *run};

    run->listener = Prepare();
    {
      std::lock_guard lk(mu_);
      // A restarted run keeps the signal of the connection the previous run left it.
      if (!restart_) restart_ = std::make_shared<Done>();
    }
    options_.start_task("linkStopper", [self = shared_from_this(), run] { self->Stopper(*run); }).detach();
    Loop(*run);
  }

 private:
  std::shared_ptr<net::LocalListener> Prepare() {
    const std::string dir = DirOf(path_);
    if (dir.empty() || dir == "." || dir.back() == '/' || dir.back() == '\\') log::Fatalln("invalid socket path", path_);
    // The socket has no file, so nothing is removed first and no mode is set on it; the
    // directory is still made, as the capture agent expects it.
    if (Error e = MakeDirs(dir)) log::Fatalln("error creating run dir:", e.message());
    Result<std::string> name = PipeName(path_);
    if (!name.ok()) log::Fatalln(name.error().message());
    // Any local user may knock as often as it likes: every refusal shares one throttle, so the
    // first is logged at once and the rest at most once per interval.
    auto refusals = std::make_shared<log::CurrentError>("", kRefusedPeerLogInterval, true);
    auto l = net::LocalListener::Listen(
        *name, [refusals](const std::string& line) { refusals->Update(Error::Coded("refused peer", line)); });
    if (!l.ok()) log::Fatalln(l.error().message());
    return std::shared_ptr<net::LocalListener>(std::move(*l));
  }

  void Loop(RunState& run) {
    Done& int_stop = run.int_stop;
    while (!int_stop.closed()) {
      {
        std::lock_guard lk(mu_);
        previous_ = std::move(current_);
        current_.reset();
        ++wg_;
      }
      Result<std::unique_ptr<net::LocalConn>> accepted = run.listener->Accept();
      {
        std::lock_guard lk(mu_);
        --wg_;
        if (accepted.ok()) {
          std::shared_ptr<net::LocalConn> conn(std::move(*accepted));
          if (int_stop.closed()) {
            (void)conn->Close();
          } else {
            current_ = std::move(conn);
          }
        }
        // Its workers' reads fail now, and they return.
        if (previous_) (void)previous_->Close();
        cv_.notify_all();
      }
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return wg_ == 0; });
        std::erase_if(funcs_, [](const Func& f) { return f.finished; });
        if (funcs_.empty()) int_stop.close();
      }
      if (int_stop.closed()) return;
      if (!accepted.ok()) {
        checkin::Update(name_, checkin::kError, "");
        if (++accept_failures_ % 240 == 0) log::Warnln("error accepting connection:", accepted.error().message());
        int_stop.wait_for(options_.accept_retry_pause);
        continue;
      }
      checkin::Update(name_, checkin::kOK, "");
      std::lock_guard lk(mu_);
      if (!current_ || int_stop.closed()) continue;
      StartWorkers(run);
    }
  }

  // REQUIRES: mu_ held. One worker per function on the current connection, each counted only once
  // its thread runs (it leaves the count under mu_, so not before this returns). A thread that
  // cannot be started ends this run: the connection is closed first, so its other workers return
  // and the capture agent dials again, and the restart listens afresh.
  void StartWorkers(RunState& run) {
    restart_ = std::make_shared<Done>();
    for (size_t i = 0; i < funcs_.size(); ++i) {
      try {
        options_.start_task("collectQuerySamples", [self = shared_from_this(), i, fn = funcs_[i].fn, conn = current_,
                                                    restart = restart_, run = run.shared_from_this()] {
          self->Worker(i, fn, conn, restart, run->int_stop);
        }).detach();
      } catch (...) {
        (void)current_->Close();
        restart_->close();
        throw;
      }
      ++wg_;
    }
  }

  void Worker(size_t i, const CommFunc& fn, const std::shared_ptr<net::LocalConn>& conn,
              const std::shared_ptr<Done>& restart, Done& int_stop) {
    const CommFuncExitcode code = fn(conn, *restart);
    std::lock_guard lk(mu_);
    switch (code) {
      case kDoneWithConnection:
        (void)conn->Close();
        restart->close();
        break;
      case kFinished: {
        funcs_[i].finished = true;
        bool all = true;
        for (const Func& f : funcs_) all = all && f.finished;
        if (all) int_stop.close();
        break;
      }
      default:
        (void)conn->Close();
        restart->close();
        int_stop.close();
        break;
    }
    --wg_;
    cv_.notify_all();
  }

  void Stopper(RunState& run) {
    Select({DoneCase(control_->exit_request), DoneCase(run.int_stop)});
    run.int_stop.close();
    // The waiting accept of this run returns at once. A later run listens on a listener of its own.
    (void)run.listener->Close();
    // A run that ended by an exception leaves the connections and their workers to the run that
    // its restart starts: this run may already be that one's past.
    if (run.restarting.load()) return;
    {
      std::lock_guard lk(mu_);
      if (current_) (void)current_->Close();
      if (previous_) (void)previous_->Close();
      if (restart_) restart_->close();
    }
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return wg_ == 0; });
    }
    if (!run.restarting.load()) control_->exit_completed.close();
  }

  const std::string path_;
  const std::string name_;
  const LinkOptions options_;
  const std::shared_ptr<LinkControl> control_;
  uint64_t accept_failures_ = 0;  // over the life of the link; the link task's own

  std::mutex mu_;  // the link mutex
  std::condition_variable cv_;  // signalled whenever wg_ drops
  int wg_ = 0;                  // the pending accept and the running workers
  std::vector<Func> funcs_;
  std::shared_ptr<net::LocalConn> current_;
  std::shared_ptr<net::LocalConn> previous_;
  std::shared_ptr<Done> restart_;
};

}  // namespace

std::string CaptureAgentSocketPath(const std::string& run_dir, const std::string& program, uint64_t host_id) {
  return (fs::path(run_dir) / (program + "_" + std::to_string(host_id)) / "ipc").lexically_normal().string();
}

Result<std::string> PipeName(const std::string& socket_path) {
  std::string scrubbed = ScrubMetricNameComponent(std::string(text::TrimSpace(socket_path)));
  if (scrubbed.empty() || scrubbed.find('?') != std::string::npos) return Error::New("invalid socket name");
  return std::string(R"(\\.\pipe\)") + scrubbed;
}

std::shared_ptr<LinkControl> ConnectAgents(const std::string& socket_path, const std::string& checkin_name,
                                           const Starter& starter, std::vector<CommFunc> functions,
                                           LinkOptions options) {
  auto control = std::make_shared<LinkControl>();
  if (functions.empty()) {
    control->exit_completed.close();
    return control;
  }
  auto link = std::make_shared<Link>(socket_path, checkin_name, std::move(functions), options, control);
  // The task holds the link itself, so a second call by the starter continues with the same
  // functions, finished marks and failure count.
  starter([link] { link->Run(); });
  return control;
}

std::shared_ptr<LinkControl> ConnectToCaptureAgent(const std::string& run_dir, const std::string& program,
                                              uint64_t host_id, const Starter& starter,
                                              std::vector<CommFunc> functions, LinkOptions options) {
  return ConnectAgents(CaptureAgentSocketPath(run_dir, program, host_id), kQueryLinkTask, starter,
                       std::move(functions), options);
}

}  // namespace bp::link
