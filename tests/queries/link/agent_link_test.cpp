#include "queries/link/agent_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/eventually.h"
#include "core/process_exit.h"
#include "core/task.h"
#include "peers/temp_dir.h"
#include "runtime/log/log_capture.h"
#include "service/reports/checkin/checkin.h"

namespace bp::link {
namespace {

using namespace std::chrono_literals;
using bp::testing::Eventually;

void StartOnThread(std::function<void()> task) { std::thread(std::move(task)).detach(); }

// Records what the workers did, in order, and lets the test wait for it.
class Journal {
 public:
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(s));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  size_t Size() const { return Lines().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A worker that reads its connection until it fails, then answers `code`.
CommFunc Reader(Journal& j, CommFuncExitcode code = kDoneWithConnection) {
  auto n = std::make_shared<std::atomic<int>>(0);
  return [&j, n, code](const std::shared_ptr<net::LocalConn>& conn, Done&) {
    const std::string id = std::to_string(++*n);
    j.Add("start " + id);
    char buf[64];
    while (conn->Read(buf).ok()) {
    }
    j.Add("end " + id);
    return code;
  };
}

std::unique_ptr<net::LocalConn> Dial(const std::string& path) {
  auto name = PipeName(path);
  EXPECT_TRUE(name.ok());
  for (int i = 0; i < 1000; ++i) {  // the link task may not listen yet
    auto c = net::DialLocal(*name);
    if (c.ok()) return std::move(*c);
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "cannot reach " << *name;
  return nullptr;
}

bool ReadsEOF(net::LocalConn& c) {
  char b[8];
  auto r = c.Read(b);
  return !r.ok() && r.error().message() == net::kEOF;
}

TEST(AgentLinkNames, PathAndPipeName) {
  EXPECT_EQ(CaptureAgentSocketPath("/var/run/brindlepath", "bp-docdb-metrics", 123),
            "/var/run/brindlepath/bp-docdb-metrics_123/ipc");
  EXPECT_EQ(CaptureAgentSocketPath("/var/run//brindlepath/", "bp-docdb-metrics", 7), "/var/run/brindlepath/bp-docdb-metrics_7/ipc");
  struct Case {
    std::string path;
    std::string want;  // the name, or the error
  };
  const std::vector<Case> cases = {
      {"/var/run/brindlepath/bp-docdb-metrics_123/ipc", R"(\\.\pipe\var_run_brindlepath_bp_docdb_metrics_123_ipc)"},
      {"  /Run/X.y/ipc \n", R"(\\.\pipe\run_x_y_ipc)"},
      {"/_/--/", "invalid socket name"},
      {"   ", "invalid socket name"},
      {"/run/what?/ipc", "invalid socket name"},
  };
  for (const Case& c : cases) {
    auto r = PipeName(c.path);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want) << c.path;
  }
}

// Each of these ends the process at start with its line.
TEST(AgentLinkStart, BadPathsEndTheProcess) {
  bp::testing::TempDir dir;
  const std::string blocker = dir.Write("plainfile", "x");
  const std::string busy = dir.File("busy/ipc");
  Journal j;
  auto held = ConnectAgents(busy, "linkBusy", StartOnThread, {Reader(j)});
  Dial(busy);  // the first link listens now

  struct Case {
    std::string path;
    std::string line;     // expected in the fatal line
    bool in_dir = false;  // run with the temporary directory as the working directory
  };
  const std::vector<Case> cases = {
      {"/ipc", "invalid socket path /ipc"},
      {"ipc", "invalid socket path ipc"},
      {blocker + "/sub/ipc", "error creating run dir: mkdir " + blocker},
      {"_/--", "invalid socket name", true},  // only separators: the scrubbed form is empty
      {busy, "address already in use"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path cwd = std::filesystem::current_path();
    if (c.in_dir) std::filesystem::current_path(dir.path());
    bp::testing::LogCapture log;
    ScopedExitCatcher catcher;
    int code = -1;
    try {
      ConnectAgents(c.path, "linkFatal", [](std::function<void()> t) { t(); }, {Reader(j)});
    } catch (const ExitCalled& e) {
      code = e.code;
    }
    std::filesystem::current_path(cwd);
    EXPECT_EQ(code, 1) << c.path;
    const std::string text = log.Text();
    EXPECT_NE(text.find("[FATAL]"), std::string::npos) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
  held->exit_request.close();
  EXPECT_TRUE(held->exit_completed.wait_for(5s));
}

TEST(AgentLink, NoFunctionsStartsNothing) {
  bool started = false;
  auto control = ConnectAgents("/nowhere/ipc", "linkEmpty", [&](std::function<void()>) { started = true; }, {});
  EXPECT_TRUE(control->exit_completed.closed());
  EXPECT_FALSE(started);
}

// One connection at a time: a new client closes the previous one, whose worker ends before
// the new worker starts; a worker answering 0 is run again for the next client; the stop
// wakes the worker blocked in its read and completes.
TEST(AgentLink, ServesOneConnectionAtATimeUntilStopped) {
  bp::testing::TempDir dir;
  const std::string path = dir.File("run/agent_1/ipc");
  bp::testing::LogCapture log;
  Journal j;
  auto control = ConnectAgents(path, "linkServe", StartOnThread, {Reader(j)});
  auto first = Dial(path);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("run/agent_1")));
  ASSERT_TRUE(first->Write("hello").ok());
  Eventually([&] { return j.Size() == 1; });
  EXPECT_EQ(checkin::Default().Get("linkServe"), "OK");

  auto second = Dial(path);
  ASSERT_TRUE(second);
  Eventually([&] { return j.Size() == 3; });
  EXPECT_EQ(j.Lines(), (std::vector<std::string>{"start 1", "end 1", "start 2"}));
  EXPECT_TRUE(ReadsEOF(*first)) << "the replaced connection stays open";

  // The peer goes: its worker answers 0, and the next client gets a fresh worker.
  (void)second->Close();
  Eventually([&] { return j.Size() == 4; });
  auto third = Dial(path);
  ASSERT_TRUE(third);
  Eventually([&] { return j.Size() == 5; });
  EXPECT_EQ(j.Lines()[3], "end 2");
  EXPECT_EQ(j.Lines()[4], "start 3");

  // The third worker is blocked in its read when the stop comes.
  control->exit_request.close();
  ASSERT_TRUE(control->exit_completed.wait_for(5s));
  EXPECT_EQ(j.Lines().back(), "end 3");
  EXPECT_TRUE(ReadsEOF(*third));
  Eventually([&] { return checkin::Default().Get("linkServe") == "ExitedOK"; });
  EXPECT_EQ(log.Text().find("error accepting connection"), std::string::npos);
  EXPECT_FALSE(net::DialLocal(*PipeName(path)).ok()) << "the name is still held";
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// Any local user can knock at the link as fast as it likes: every refusal after the first is
// throttled, and the one line says who was refused and who may connect.
TEST(AgentLink, RefusalsOfOtherUsersAreThrottled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  bp::testing::TempDir dir;
  const std::string path = dir.File("knock/ipc");
  const std::string name = *PipeName(path);
  bp::testing::LogCapture log(log::kInfo);
  Journal j;
  auto control = ConnectAgents(path, "linkKnock", StartOnThread, {Reader(j)});
  (void)Dial(path)->Close();  // listening
  Eventually([&] { return j.Size() == 2; });

  constexpr int kKnocks = 50;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: the parent has other threads. The peer never writes,
    // so a closed socket cannot raise SIGPIPE in it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    for (int i = 0; i < kKnocks; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) ::_exit(3);
      ::close(fd);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // A peer of our own is taken after every refused one before it.
  auto friendly = Dial(path);
  ASSERT_TRUE(friendly);
  Eventually([&] { return j.Size() == 3; });
  control->exit_request.close();
  ASSERT_TRUE(control->exit_completed.wait_for(5s));

  const std::string text = log.Text();
  EXPECT_EQ(Count(text, "refused a peer on "), 1) << text;
  EXPECT_EQ(Count(text, "[WARN] pid["), 1) << text;
  EXPECT_EQ(Count(text, " runs as uid 65534, not as root\n"), 1) << text;
}

TEST(AgentLink, StopWithoutAClientEndsThePendingAccept) {
  bp::testing::TempDir dir;
  const std::string path = dir.File("idle/ipc");
  bp::testing::LogCapture log;
  Journal j;
  auto control = ConnectAgents(path, "linkIdle", StartOnThread, {Reader(j)});
  Eventually([&] { return checkin::Default().Get("linkIdle") == "Started"; });
  (void)Dial(path)->Close();  // listening; this client's worker comes and goes
  Eventually([&] { return j.Size() == 2; });
  control->exit_request.close();
  ASSERT_TRUE(control->exit_completed.wait_for(5s));
  EXPECT_EQ(log.Text().find("error accepting connection"), std::string::npos) << log.Text();
}

// A function that finishes for good, or asks to end the link, ends it without a stop request.
TEST(AgentLink, WorkerCodesThatEndTheLink) {
  for (CommFuncExitcode code : {kFinished, CommFuncExitcode{7}}) {
    bp::testing::TempDir dir;
    const std::string path = dir.File("codes/ipc");
    Journal j;
    auto control = ConnectAgents(path, "linkCodes", StartOnThread, {Reader(j, code)});
    auto client = Dial(path);
    ASSERT_TRUE(client);
    Eventually([&] { return j.Size() == 1; });
    (void)client->Close();
    EXPECT_TRUE(control->exit_completed.wait_for(5s)) << int(code);
    EXPECT_FALSE(control->exit_request.closed());
    EXPECT_EQ(j.Lines(), (std::vector<std::string>{"start 1", "end 1"})) << int(code);
  }
}

// Whether a read of `c` ends (end of stream or an error) within a few seconds; a read that does
// not is ended by closing the connection, so a failing test leaves nothing blocked.
bool ReadEnds(const std::shared_ptr<net::LocalConn>& c) {
  auto ended = std::make_shared<Done>();
  std::thread([c, ended] {
    char b[8];
    while (c->Read(b).ok()) {
    }
    ended->close();
  }).detach();
  if (ended->wait_for(5s)) return true;
  (void)c->Close();
  return false;
}

// A worker thread that cannot be started costs the link task one restart, never the link: the
// connection it was for is closed (so the capture agent dials again), the next client is
// served and the stop completes. The stopper of the run that failed, however late it runs,
// touches nothing of the run after it: that run's listener and connection stay open.
TEST(AgentLink, AThreadThatCannotStartCostsOneRestart) {
  bp::testing::TempDir dir;
  const std::string path = dir.File("start/ipc");
  auto j = std::make_shared<Journal>();
  auto served = std::make_shared<std::atomic<int>>(0);
  CommFunc reader = [j, served](const std::shared_ptr<net::LocalConn>& conn, Done&) {
    const std::string id = std::to_string(++*served);
    j->Add("start " + id);
    char buf[64];
    while (conn->Read(buf).ok()) {
    }
    j->Add("end " + id);
    return kDoneWithConnection;
  };
  // The first worker thread fails to start; the first stopper runs only once released.
  struct Seam {
    std::atomic<int> workers{0};
    std::atomic<int> stoppers{0};
    Done release_first_stopper;
    Done first_stopper_done;
  };
  auto seam = std::make_shared<Seam>();
  LinkOptions options;
  options.start_task = [seam](std::string name, std::function<void()> body) -> Task {
    const std::string_view kind(name);
    if (kind == "collectQuerySamples" && seam->workers++ == 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    }
    if (kind == "linkStopper" && seam->stoppers++ == 0) {
      return StartTask(std::move(name), [seam, body = std::move(body)] {
        seam->release_first_stopper.wait();
        body();
        seam->first_stopper_done.close();
      });
    }
    return StartTask(std::move(name), std::move(body));
  };
  // The restart-on-panic starter, as the agent's.
  auto restarts = std::make_shared<std::atomic<int>>(0);
  Starter robust = [restarts](std::function<void()> task) {
    std::thread([task = std::move(task), restarts] {
      for (;;) {
        try {
          task();
          return;
        } catch (...) {
          ++*restarts;
        }
      }
    }).detach();
  };
  auto control = ConnectAgents(path, "linkStartFails", robust, {reader}, options);

  std::shared_ptr<net::LocalConn> first = Dial(path);
  ASSERT_TRUE(first);
  EXPECT_TRUE(ReadEnds(first)) << "the connection without its worker stays open";
  ASSERT_NO_FATAL_FAILURE(Eventually([&] { return restarts->load() == 1; }));

  std::shared_ptr<net::LocalConn> second = Dial(path);
  ASSERT_TRUE(second);
  ASSERT_NO_FATAL_FAILURE(Eventually([&] { return j->Size() == 1; })) << "the next client is never served";

  seam->release_first_stopper.close();
  ASSERT_TRUE(seam->first_stopper_done.wait_for(5s));
  EXPECT_TRUE(second->Write("still served").ok());
  EXPECT_EQ(j->Lines(), (std::vector<std::string>{"start 1"})) << "the old stopper closed the new connection";
  std::shared_ptr<net::LocalConn> third = Dial(path);
  ASSERT_TRUE(third) << "the old stopper closed the new listener";
  ASSERT_NO_FATAL_FAILURE(Eventually([&] { return j->Size() == 3; }));
  EXPECT_EQ(j->Lines(), (std::vector<std::string>{"start 1", "end 1", "start 2"}));

  control->exit_request.close();
  ASSERT_TRUE(control->exit_completed.wait_for(5s)) << "the stop hangs at the link";
  EXPECT_EQ(j->Lines().back(), "end 2");
  EXPECT_EQ(restarts->load(), 1);
}

}  // namespace
}  // namespace bp::link
