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
#include "agent/connect_reports.h"
#include "agent/connect_to_db.h"
#include "agent/orderly_stop.h"
#include "agent/server_variables.h"
#include "agent/service_links.h"
#include "agent/status_sampler.h"
#include "agent/startup_settings.h"
#include "core/chan.h"
#include "core/sample.h"
#include "core/ticker.h"
#include "platform/curl_transport.h"
#include "runtime/aws_parameter_store.h"
#include "runtime/fatal.h"
#include "runtime/log.h"
#include "runtime/metrics_sender.h"
#include "service/checkin.h"
#include "service/event_reporter.h"
#include "service/records.h"
#include "service/variables_reporter.h"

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
  bp::agent::ClusterNameIDCache cluster_ids;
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
  links.send_shutdown_event = [](bp::api::Client& c, uint64_t host, const std::string& message) {
    bp::checkin::SendShutdownEvent(c, host, message);
  };
  links.check_in = [](bp::api::Client& c, uint64_t host, const bp::Config& config) {
    // The client lives as long as the process; the table only needs to reach it.
    std::shared_ptr<bp::api::Client> client(std::shared_ptr<void>(), &c);
    bp::checkin::Setup(config.Name, bp::agent::kProgramVersion, config.BuildVersion, client);
    bp::checkin::Send(host);
    bp::checkin::SendStartupEvent(c, host, config.Name, bp::agent::kProgramVersion);
  };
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
  //   2 dropped-ticks reporter, 3 API-traffic reporter: not in this build.
  const std::string agent_name = cfg.Name;
  const std::shared_ptr<bp::Ticker> ticker = st.ticker;
  {
    // 1. The check-in loop; the token only seeds its schedule.
    std::shared_ptr<bp::Subscriber> sub = ticker->Subscribe("SendLoop");
    std::thread([sub, token = o.api_token, host = o.host_id] {
      bp::checkin::SendLoop(token, host, sub->C());
      sub->Unsubscribe();
    }).detach();
  }
  {
    // 4. The metrics sender gives its exit token back once, when it has really ended.
    t.send_to_aggr_exited->try_recv();
    std::thread([&t, addresses = o.aggr_uri.Items(), binary = o.aggr_bin_proto, agent_name, robust = st.robust] {
      bp::metrics_sender::RunRobustly(addresses, binary, agent_name, *t.out_samples.Get(),
                                      t.send_to_aggr_exited.get(), robust);
    }).detach();
  }
  {
    // 5. The event sender: "Database Connection Error" is rate-limited, every other type is
    //    posted at once. It ends with its ticks.
    bp::events::AddRateLimitedType(std::string(bp::events::kDatabaseConnectionError));
    std::shared_ptr<bp::Subscriber> sub = ticker->Subscribe("sendEvents");
    std::thread([e, sub, create = bp::events::CreateVia(client), resend = o.event_resend_period] {
      bp::checkin::Update("sendEvents", "Started", "");
      try {
        bp::events::ReportEvents(create, e->events, sub->C(), resend, nullptr);
      } catch (...) {
        sub->Unsubscribe();
        bp::checkin::Update("sendEvents", "Exited", "");
        throw;
      }
      sub->Unsubscribe();
      bp::checkin::Update("sendEvents", "Exited", "");
    }).detach();
  }
  //   6 digest queue: not in this build.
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
  // 12. The variables sender reports only changed values; it holds its own subscription.
  std::thread([e, ticker, report = bp::variables::ReportVia(client), host = o.host_id] {
    bp::variables::SendVarsToAPI(e->vars, report, host, *ticker, true);
  }).detach();

  // 13. The connection call; without a session the stop cancelled it, and the process ends
  //     through the orderly stop.
  // The "DB Connection" handle is the one the feature registration gives; an unregistered
  // handle ignores its states.
  bp::agent::AgentConnectEnv connect_env(
      client, o.host_id, o, bp::agent::ConnectReportsFor(bp::checkin::Default(), bp::features::Feature(), o.host_id));
  bp::agent::Connected conn = bp::agent::connectToDB(t.cancel_connect_to_db, connect_env);
  t.exited_connect_to_db.close();
  bp::Done forever;
  if (!conn.session) forever.wait();

  // 14. An unknown role skips the role report and the host description.
  bp::agent::ClusterRole role = bp::agent::GetClusterRole(*conn.session);
  bp::agent::ReportClusterRole(*client, o.host_id, o.dry_run, role, bp::agent::Cred(conn.creds, "host"));

  // 15. Variables sampler (task 13), then status sampler (task 14), each on its own copy of
  //     the session; each ends with its ticks.
  {
    bp::agent::VariablesSettings vs;
    vs.period = o.update_variables;
    vs.cache = &e->cluster_ids;
    vs.hosts = &client->Hosts;
    std::shared_ptr<bp::Subscriber> sub = ticker->Subscribe("getVariables");
    bp::Result<std::unique_ptr<bp::agent::Session>> copy = conn.session->Copy();
    if (!copy.ok()) bp::log::Warnln("getVariables: cannot copy the database session:", copy.error().message());
    std::shared_ptr<bp::agent::Session> session = copy.ok() ? std::shared_ptr<bp::agent::Session>(std::move(*copy)) : nullptr;
    std::thread([e, sub, vs, session] {
      if (session) bp::agent::getVariables(e->vars, *session, sub->C(), vs);
      sub->Unsubscribe();
    }).detach();
  }
  {
    bp::agent::StatusSamplerSettings ss;
    ss.events.host_id = o.host_id;
    ss.events.max_db_conns_threshold = o.max_db_conns_threshold;
    std::shared_ptr<bp::Subscriber> sub = ticker->Subscribe("getStatus");
    std::shared_ptr<bp::agent::Session> session(std::move(conn.session));
    std::thread([e, &t, sub, ss, session] {
      bp::agent::getStatus(*t.in_samples.Get(), &e->vars, e->events, sub->C(), *session, ss);
      sub->Unsubscribe();
    }).detach();
  }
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
