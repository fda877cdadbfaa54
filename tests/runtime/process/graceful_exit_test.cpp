#include "runtime/process/graceful_exit.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "core/chan.h"
#include "core/process_exit.h"
#include "runtime/log/log_capture.h"
#include "runtime/process/panic.h"

namespace bp::process {
namespace {

using namespace std::chrono_literals;
using testing::StderrCapture;

// How a case's clean-up behaves; a hanging one waits on `release`, which the test closes at the
// end so no task is left blocked.
enum class Clean { kNone, kTrue, kFalse, kThrow, kHangMarked, kHangUnmarked, kHangBadMarker };

struct Case {
  const char* name;
  Clean clean;
  bool event_hangs;
  const char* tail;  // how the exit line must end
};

class GracefulExitTest : public ::testing::TestWithParam<Case> {};

TEST_P(GracefulExitTest, ExitLineNamesHowEventAndCleanupEndedAndStatusIsZero) {
  const Case& c = GetParam();
  StderrCapture capture;
  ScopedExitCatcher exits;
  auto release = std::make_shared<Done>();
  auto message = std::make_shared<Chan<std::string>>(1);

  GracefulExit g;
  g.program = "bp-docdb-metrics";
  g.version = "1.8.438";
  g.limit = 150ms;
  g.send_event = [release, message, hang = c.event_hangs](const std::string& m) {
    message->try_send(m);
    if (hang) release->wait();
  };
  if (c.clean != Clean::kNone) {
    g.cleanup = [release, clean = c.clean](const Signal& s, CleanupState& st) -> bool {
      EXPECT_EQ(s.name, "interrupt");
      switch (clean) {
        case Clean::kTrue:
          return true;
        case Clean::kFalse:
          return false;
        case Clean::kThrow:
          throw process::Panic("boom");
        case Clean::kHangMarked:
          st.Set("handleSamples");
          break;
        case Clean::kHangBadMarker:
          st.SetPrinter([]() -> std::string { throw std::runtime_error("no text"); });
          break;
        default:
          break;
      }
      release->wait();
      return true;
    };
  }

  int code = -1;
  try {
    HandleSignal(Signal{SIGINT, "interrupt"}, g);
  } catch (const ExitCalled& e) {
    code = e.code;
  }
  release->close();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(*message->recv(), "bp-docdb-metrics 1.8.438 stopped: signal received (interrupt)");

  std::string text = capture.Text();
  std::string want = std::string("bp-docdb-metrics version 1.8.438 exiting on interrupt ") + c.tail + "\n";
  ASSERT_GE(text.size(), want.size()) << text;
  EXPECT_EQ(text.substr(text.size() - want.size()), want) << text;
  if (c.clean == Clean::kThrow) {
    EXPECT_NE(text.find("EXIT CLEANUP PANIC: boom\n"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, GracefulExitTest,
    ::testing::Values(Case{"clean", Clean::kTrue, false, "[event:sent] [extra:clean]"},
                      Case{"dirty", Clean::kFalse, false, "[event:sent] [extra:dirty]"},
                      Case{"panic", Clean::kThrow, false, "[event:sent] [extra:panic]"},
                      Case{"hung_at_step", Clean::kHangMarked, false, "[event:sent] [extra:timeout:handleSamples]"},
                      Case{"hung_unmarked", Clean::kHangUnmarked, false, "[event:sent] [extra:timeout:<nil>]"},
                      Case{"marker_fails", Clean::kHangBadMarker, false, "[event:sent] [extra:timeout:panic]"},
                      Case{"no_cleanup", Clean::kNone, false, "[event:sent] "},
                      Case{"event_hangs", Clean::kTrue, true, "[event:timeout] [extra:clean]"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(GracefulExitTiming, FinishedTasksEndTheWaitBeforeTheLimit) {
  StderrCapture capture;
  ScopedExitCatcher exits;
  GracefulExit g;
  g.program = "a";
  g.version = "1";
  g.limit = std::chrono::hours(1);  // a wait for the limit would hang the test
  g.cleanup = [](const Signal&, CleanupState&) { return true; };
  EXPECT_THROW(HandleSignal(Signal{SIGTERM, "terminated"}, g), ExitCalled);
  EXPECT_NE(capture.Text().find("a version 1 exiting on terminated [event:sent] [extra:clean]\n"), std::string::npos);
}

// The real signal path: the process survives its own requests once registered, the handler runs
// on the listener's task one request at a time, and a request that comes while one is being
// handled is dropped. The listener lives until the test program ends.
TEST(StandardSignals, RequestsReachTheHandlerOneAtATime) {
  RegisterStandardSignals();
  EXPECT_THROW(RegisterStandardSignals(), process::Panic);

  auto seen = std::make_shared<Chan<std::string>>(8);
  auto gate = std::make_shared<Chan<int>>(0);
  std::thread([seen, gate] {
    ListenStandardSignals([&](const Signal& s) {
      seen->send(s.name);
      gate->recv();
    });
  }).detach();

  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(seen->recv_for(10s).value, "terminated");
  ASSERT_EQ(::raise(SIGINT), 0);  // while the first is still being handled: dropped
  gate->send(1);
  EXPECT_EQ(seen->recv_for(200ms).status, RecvStatus::kTimeout);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(seen->recv_for(10s).value, "interrupt");
  gate->send(1);
}

}  // namespace
}  // namespace bp::process
