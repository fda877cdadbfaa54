#pragma once
// The orderly stop: stops the inputs of the agent and lets the pipeline drain stage by stage,
// each queue closed only after every writer of it has ended, each stage's end awaited through
// its exit signal. `StopTargets` is the part of the entry's values the stop reaches; objects
// that the start-up has not made yet are empty holders, and their steps are skipped.
//
// Threading: the holders are written by the entry's task and read by the stop's task, each
// under its own lock; the exit signals and queues are thread-safe themselves.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "core/chan.h"
#include "core/sample.h"
#include "core/ticker.h"
#include "queries/link/agent_link.h"
#include "runtime/process/graceful_exit.h"

namespace bp::entry {

// A value written once (or rarely) by one task and read by another.
template <class T>
class Holder {
 public:
  void Set(T v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }
  T Get() const {
    std::lock_guard lk(mu_);
    return v_;
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

// The query link's control pair: the stop closes the exit request, the link closes exit
// completed once its readers have stopped.
using link::LinkControl;

struct StopTargets {
  // Set by the entry before the start-up (so before any stop can run), each may stay empty.
  // Closed as the stop begins: the sample handler passes what is still queued on unexplained.
  Done stopping;
  // Ends every service request in flight and refuses later ones, but those of the stages the
  // stop drains last, which may go on until the given deadline (the stop's time limit): a task
  // waiting on a reply must not hold the stop up for the client's time-out.
  std::function<void(std::chrono::steady_clock::time_point)> cancel_requests;
  // Closes the queues whose readers end with their ticks (events, variables), so a writer
  // blocked on one of them gives up once its reader has gone.
  std::function<void()> close_report_queues;
  Holder<std::shared_ptr<LinkControl>> capture_agent_link_closer;
  std::shared_ptr<Ticker> gen_databases_ticker;
  std::shared_ptr<Ticker> gen_tables_ticker;
  Holder<std::shared_ptr<Ticker>> process_ticker;
  Done cancel_connect_to_db;
  Holder<std::shared_ptr<Chan<Sample>>> in_samples;
  std::shared_ptr<Chan<int>> detect_faults_exited = NewExitChan();
  Holder<std::shared_ptr<Chan<Sample>>> out_samples;
  // Closes the digest queue; empty while no queue exists.
  Holder<std::function<void()>> close_digest_queue;
  std::shared_ptr<Chan<int>> send_to_aggr_exited = NewExitChan();
  // Closes the query-samples queue; empty while no queue exists.
  Holder<std::function<void()>> close_query_samples;
  Chan<bool> explain_en_ch{0};
  std::shared_ptr<Chan<int>> handle_samples_exited = NewExitChan();
  Done exited_connect_to_db;
};

// The marker's text while the stop waits on the tickers and the first stages; at a time-out it
// is followed by the subscriptions still registered: " (still subscribed: getStatus, ...)".
inline constexpr const char* kTickerMarker = "process-wide ticker";

// Runs the steps in pipeline order, setting the marker before each waiting stage; returns true
// when every step completed. May block for as long as a task does not end; never ends the
// process itself.
bool ShutdownTasks(StopTargets& t, const process::Signal& sig, process::CleanupState& marker);

}  // namespace bp::entry
