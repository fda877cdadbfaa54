// The agent's entry: makes every queue that crosses subsystems, the size tickers and the
// orderly stop, runs the configuration start-up, starts the long-running tasks in their fixed
// order, connects to the database, starts the collectors and then waits for the process to end
// (through the orderly stop, a fatal exit or a panic).
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/config_startup.h"
#include "agent/options.h"
#include "agent/afd/detect_faults.h"
#include "agent/afd/fault_tracker.h"
#include "agent/cluster_role.h"
#include "agent/high_alert.h"
#include "agent/connect_to_db.h"
#include "agent/orderly_stop.h"
#include "agent/service_links.h"
#include "agent/startup_settings.h"
#include "core/chan.h"
#include "core/sample.h"
#include "core/ticker.h"
#include "platform/curl_transport.h"
#include "runtime/aws_parameter_store.h"
#include "runtime/fatal.h"
#include "runtime/log.h"
#include "service/records.h"

namespace {

using namespace std::chrono_literals;
using bp::Chan;
using bp::Sample;
using VarsMap = std::map<std::string, std::string>;

// The queues and signals of the entry; made once, never replaced, never destroyed (tasks use
// them up to the process exit).
struct Entry {
  // 2 and 4.
  Chan<bp::Event> events{40};
  Chan<VarsMap> vars{10};
  Chan<bp::Event> faults_to_send{5};
  Chan<bp::Event> faults_received{5};
  bp::afd::Tracker fault_tracker;
  // 3-5 live in the stop's view: the size tickers, the connection signals, the exit queues
  // with their birth tokens, the explain enable signal and the link's control holder.
  bp::agent::StopTargets stop;
};

void RunEntry(const std::vector<std::string>& args) {
  bp::agent::AgentOptions& o = bp::agent::Options();
  bp::Config& cfg = bp::agent::ProcessConfig();
  Entry* e = new Entry();  // NOLINT: lives until the process ends
  bp::agent::StopTargets& t = e->stop;

  // 3. The size tickers (the size tasks that hold them are not part of this build).
  t.gen_databases_ticker = bp::Ticker::New(5s, 1s);
  t.gen_tables_ticker = bp::Ticker::New(5s, 1s);

  // 6-7.
  bp::agent::StartupLinks links;
  links.cleanup = [&t](const bp::signals::Signal& sig, bp::signals::CleanupState& marker) {
    return bp::agent::ShutdownTasks(t, sig, marker);
  };
  links.report_config = bp::agent::ReportCurrentConfig;
  // Option parsing reads the Parameter Store through the process transport.
  bp::InstallAwsParameterStore(bp::http::DefaultDoer());
  std::shared_ptr<bp::api::Client> client = bp::agent::ConfigInit(cfg, o, args, links);
  bp::agent::StartupSettings& st = bp::agent::Settings();
  t.process_ticker.Set(st.ticker);

  // 8.
  t.in_samples.Set(std::make_shared<Chan<Sample>>(400));
  t.out_samples.Set(std::make_shared<Chan<Sample>>(400));

  // 9. initFeatures: the feature registry and its publisher are not part of this build.

  // 10. Tasks 1 to 10 in their order. A task not in this build is a slot left empty; its exit
  //     token stays in its queue, so the orderly stop does not wait for it.
  //   1 check-in loop, 2 dropped-ticks reporter, 3 API-traffic reporter: not in this build.
  //   4 metrics sender: not in this build (sendToAggrExited keeps its token).
  //   5 event sender, 6 digest queue: not in this build.
  const std::string agent_name = cfg.Name;
  const std::shared_ptr<bp::Ticker> ticker = st.ticker;
  {
    // 7. The high-alert task (its status handle "sendFaults" belongs to the task table, which is
    //    not in this build).
    std::shared_ptr<bp::Subscriber> sub = ticker->Subscribe("sendFaults");
    std::thread([e, sub, fault_duration = o.fault_duration] {
      try {
        bp::RunHighAlert(sub->C(), e->faults_received, fault_duration, [] {});
      } catch (...) {
        sub->Unsubscribe();
        throw;
      }
      sub->Unsubscribe();
    }).detach();
  }
  {
    // 8. The fault tracker: its two tasks release their subscriptions themselves.
    e->fault_tracker.NotifyDir = o.log_dir;
    e->fault_tracker.Interlude = o.fault_interlude;
    e->fault_tracker.FaultFileName = agent_name + "-%s.fault";
    e->fault_tracker.AgentName = agent_name;
    auto [recorder, reader] =
        e->fault_tracker.Start(ticker->Subscribe("faultTracker1"), ticker->Subscribe("faultTracker2"), e->faults_to_send,
                               e->faults_received, [](const std::string&) { return bp::afd::TrackerStatus{}; });
    recorder.detach();
    reader.detach();
  }
  {
    // 9. The fault detector ends when the status samples are closed, and closes its exit queue.
    bp::afd::DetectFaultsConfig dc;
    dc.samples_in = t.in_samples.Get().get();
    dc.samples_out = t.out_samples.Get().get();
    dc.events = &e->events;
    dc.faults = &e->faults_to_send;
    dc.throughput_metric = "docdb.status.opcounters.total";
    dc.concurrency_metrics = {"docdb.status.connections.current"};
    dc.faults_metric = "docdb.status.brindlepath_faults";
    dc.entity = "DocumentDB Instance";
    dc.exit = t.detect_faults_exited.get();
    dc.disable_pileup_detector = o.disable_pileup_detector;
    dc.send_faults = o.send_faults;
    t.detect_faults_exited->try_recv();
    std::thread([dc] { bp::afd::DetectFaults(dc); }).detach();
  }
  //   10 query link: not in this build.
  // 11. Sample handler or plain sample sender: not in this build (handleSamplesExited keeps
  //     its token).
  // 12. Variables sender: not in this build.

  // 13. The connection call; without a session the stop cancelled it, and the process ends
  //     through the orderly stop.
  bp::agent::ServiceConnectEnv connect_env(client, o.host_id, o);
  bp::agent::Connected conn = bp::agent::connectToDB(t.cancel_connect_to_db, connect_env);
  t.exited_connect_to_db.close();
  bp::Done forever;
  if (!conn.session) forever.wait();

  // 14. An unknown role skips the role report and the host description.
  bp::agent::ClusterRole role = bp::agent::GetClusterRole(*conn.session);
  if (role.Known()) {
    client->Hosts.PutConfig(o.host_id, {{"role", role.value == 1 ? "primary" : "replica"}});
    // The host description update is not part of this build.
  }

  // 15. Variables sampler (task 13) and status sampler (task 14): not in this build.
  // 16. Current-operations sampler (task 15): not in this build.
  // 17. Cloud metrics: not in this build.
  // 18. The explain enable signal goes to the sample handler, which is not in this build.
  // 19. Size tasks: not in this build.

  // 20.
  forever.wait();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  bp::RunCatchingPanic([&] { RunEntry(args); });
  return 0;
}
