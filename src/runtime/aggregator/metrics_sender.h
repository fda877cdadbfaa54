#pragma once
// The one reader of the metric samples queue: picks the aggregator address once at its start
// (the first usable entry of "aggr-uri") and runs the binary or text sender on it until the
// queue is closed. Runs on the caller's task.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "core/sample.h"
#include "runtime/aggregator/sender.h"
#include "runtime/process/robustly.h"

namespace bp::aggregator {

inline constexpr std::string_view kTaskName = "aggregator.SendToAggregator";
inline constexpr Duration kRetryDelay = std::chrono::milliseconds(300);
// One budget for the whole address list: once spent, each remaining address gets one attempt.
inline constexpr Duration kChoiceBudget = std::chrono::nanoseconds(3'999'999'999);

// Registers a task in the task status table ("Started") and gives back what marks it exited,
// told whether a panic is unwinding. The agent wires the service layer's table in here, which
// this layer cannot see; empty: nothing is recorded.
using TaskRegistrar = std::function<std::function<void(bool panicking)>(const std::string& name)>;

struct Options {
  TaskRegistrar register_task;
  std::function<void(Duration)> sleep;  // the wait between attempts; empty: a real sleep
  aggregator::SenderSeams sender;
};

// Tries the addresses in order: a client is made and probed with an empty datagram; the first
// that passes gets "Using aggregator URI %s" and the sender (binary frames when `binary`, else
// text lines), and this returns when that sender returns. A Unix path, or any address once the
// budget is spent, is ignored with "Ignoring aggregator URI %s: %v"; other failures are retried
// every 300 ms. When every address was ignored: the fatal "No valid aggregator URIs" (status 1).
// The exit queue is not touched here: see RunRobustly.
void SendToFirstUsableAggregator(const std::vector<std::string>& addresses, bool binary,
                                 const std::string& agent_name, Chan<Sample>& samples, const Options& options = {});

// The task as the agent runs it: SendToFirstUsableAggregator under the restart-on-panic runner,
// then one exit token given back (without waiting) when the runner has really returned, or gives
// up. Never once per restart: a stale token would end the stop's wait early, and a second
// blocking put on the full queue would hang the sender for good. Returns the panics survived.
int RunRobustly(const std::vector<std::string>& addresses, bool binary, const std::string& agent_name,
                Chan<Sample>& samples, Chan<int>* exit, const process::RunOptions& run_options,
                const Options& options = {});

}  // namespace bp::aggregator
