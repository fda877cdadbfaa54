/*
 * Chooses the aggregator address and then hands the samples queue to one of the two sender loops,
 * which keeps control until it returns. The choice makes a throwaway client per attempt, probes it
 * and closes it; the sender then makes its own client from the same address. RunRobustly wraps
 * this whole run, so a restart after a panic goes through the choice again from the first address.
 */
#include "runtime/aggregator/metrics_sender.h"

#include <exception>
#include <thread>

#include "core/text/gotext.h"
#include "runtime/aggregator/client.h"
#include "runtime/log/log.h"

namespace bp::aggregator {
namespace {

// Marks the task exited on every way out, telling whether a panic is passing through.
struct TaskExit {
  std::function<void(bool)> exited;
  int uncaught = std::uncaught_exceptions();
  ~TaskExit() {
    // Compared with the count at construction, not with zero, so a panic already in flight when
    // the task began is not taken for its own.
    if (exited) exited(std::uncaught_exceptions() > uncaught);
  }
};

}  // namespace

void SendToFirstUsableAggregator(const std::vector<std::string>& addresses, bool binary,
                                 const std::string& agent_name, Chan<Sample>& samples, const Options& options) {
  TaskExit task;
  if (options.register_task) task.exited = options.register_task(std::string(kTaskName));

  const SysTime t0 = Now();
  for (const std::string& address : addresses) {
    for (;;) {
      Error err;
      auto client = aggregator::NewClient("auto", address);
      if (client.ok()) {
        auto w = (*client)->Write({});
        if (!w.ok()) err = w.error();
        (*client)->Close();
      } else {
        err = client.error();
      }
      if (!err) {
        log::Printf("Using aggregator URI %s", address);
        if (binary) {
          // The exit queue is withheld from the sender, since its token would go out on each panic
          // that RunRobustly survives.
          aggregator::SendFramesToAggregator(samples, nullptr, address, agent_name, options.sender);
        } else {
          aggregator::SendLinesToAggregator(samples, nullptr, address, agent_name, options.sender);
        }
        return;
      }
      // Checked after the attempt, so a late address still gets its one try. The code is compared
      // first: a Unix path fails the same way each time and waiting would not help.
      if (err.Is(aggregator::kCodeSocketTypeNotSupported) || Now() - t0 > kChoiceBudget) {
        log::Printf("Ignoring aggregator URI %s: %v", address, err);
        break;
      }
      if (options.sleep) {
        options.sleep(kRetryDelay);
      } else {
        std::this_thread::sleep_for(kRetryDelay);
      }
    }
  }
  log::Fatal("No valid aggregator URIs");
}

int RunRobustly(const std::vector<std::string>& addresses, bool binary, const std::string& agent_name,
                Chan<Sample>& samples, Chan<int>* exit, const process::RunOptions& run_options,
                const Options& options) {
  // A destructor gives the token, so it goes out after the runner has ended, by return or by
  // exception.
  struct GiveBack {
    Chan<int>* exit;
    ~GiveBack() {
      if (exit) exit->try_send(1);
    }
  } give_back{exit};
  return process::RunRobustly([&] { SendToFirstUsableAggregator(addresses, binary, agent_name, samples, options); },
                              run_options);
}

}  // namespace bp::aggregator
