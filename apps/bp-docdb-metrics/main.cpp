// The agent's entry: makes every queue that crosses subsystems, the size tickers and the
// orderly stop, runs the configuration start-up, starts the long-running tasks in their fixed
// order, connects to the database, starts the collectors and then waits for the process to end
// (through the orderly stop, a fatal exit or a panic).
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_features.h"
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
#include "platform/http/curl_transport.h"
#include "runtime/options/aws_parameter_store.h"
#include "runtime/process/fatal.h"
#include "runtime/log/log.h"
#include "runtime/aggregator/metrics_sender.h"
#include "service/reports/checkin/checkin.h"
#include "service/reports/events/event_reporter.h"
#include "service/reports/features/features.h"
#include "service/api/records.h"
#include "service/reports/tags/tags.h"
#include "service/reports/variables/variables_reporter.h"

namespace {

using namespace std::chrono_literals;
using bp::Chan;
using bp::Sample;
using VarsMap = std::map<std::string, std::string>;

// The client lives as long as the process; the services made from it only need to reach it.
std::shared_ptr<bp::api::Client> Unowned(bp::api::Client& c) { return {std::shared_ptr<void>(), &c}; }

// A task that reports only its start and its end under its name in the task table.
class TaskUpdates {
 public:
  explicit TaskUpdates(std::string name) : name_(std::move(name)) { bp::checkin::Update(name_, "Started", ""); }
  ~TaskUpdates() { bp::checkin::Update(name_, "Exited", ""); }
  TaskUpdates(const TaskUpdates&) = delete;
  TaskUpdates& operator=(const TaskUpdates&) = delete;

 private:
  std::string name_;
};

// A task body releases its subscription on every way out, so the stop never waits for it.
class UnsubscribeOnExit {
 public:
  explicit UnsubscribeOnExit(bp::Subscriber& sub) : sub_(sub) {}
  ~UnsubscribeOnExit() { sub_.Unsubscribe(); }
  UnsubscribeOnExit(const UnsubscribeOnExit&) = delete;
  UnsubscribeOnExit& operator=(const UnsubscribeOnExit&) = delete;

 private:
  bp::Subscriber& sub_;
};

// Starts a task. A panic in it ends the process the way one on the entry's task does, with the
// "PANIC:" line and status 125, rather than an abort without a word. (The tasks that must
// survive a panic run under the restart runner inside their bodies.)
template <class F>
void Go(F body) {
  std::thread([body = std::move(body)]() mutable { bp::process::RunCatchingPanic(body); }).detach();
}

// The tag syncer lives as long as the process (its task ends with the ticker).
std::shared_ptr<bp::tags::Syncer>* g_tag_syncer = nullptr;

void StartTagSyncer(bp::api::Client& c, uint64_t host, std::shared_ptr<bp::Subscriber> sub, const std::string& mode,
                    const std::vector<std::string>& host_tags) {
  g_tag_syncer = new std::shared_ptr<bp::tags::Syncer>(
      bp::tags::Syncer::NewSyncer(host, std::move(sub), bp::tags::ModifyVia(Unowned(c)), mode));
  if (host_tags.empty()) return;
  // An entry holding "=" is not split: the whole entry is the key.
  std::vector<bp::api::Tag> additions;
  for (const std::string& entry : host_tags) additions.push_back(bp::api::Tag{entry, ""});
  std::shared_ptr<Chan<bp::api::TagsPayload>> source = (*g_tag_syncer)->AddSource("HostTags");
  bp::api::TagsPayload payload;
  payload.Additions = std::move(additions);
  source->send(std::move(payload));
  source->close();
}

// The queues and signals of the entry; made once, never replaced, never destroyed (tasks use
// them up to the process exit).
struct Entry {
  // 2 and 4.
  Chan<bp::api::Event> events{40};
  Chan<VarsMap> vars{10};
  Chan<bp::api::Event> faults_to_send{5};
  Chan<bp::api::Event> faults_received{5};
  bp::afd::Tracker fault_tracker;
  bp::agent::ClusterNameIDCache cluster_ids;
  // 3-5 live in the stop's view: the size tickers, the connection signals, the exit queues
  // with their birth tokens, the explain enable signal and the link's control holder.
  bp::agent::StopTargets stop;
};

void RunEntry(const std::vector<std::string>& args) {
  bp::agent::AgentOptions& o = bp::agent::Options();
  bp::options::Config& cfg = bp::agent::ProcessConfig();
  Entry* e = new Entry();  // NOLINT: lives until the process ends
  bp::agent::StopTargets& t = e->stop;

  // 3. The size tickers (the size tasks that hold them are not part of this build).
  t.gen_databases_ticker = bp::Ticker::New(5s, 1s);
  t.gen_tables_ticker = bp::Ticker::New(5s, 1s);

  // 6-7.
  bp::agent::StartupLinks links;
  links.cleanup = [&t](const bp::process::Signal& sig, bp::process::CleanupState& marker) {
    return bp::agent::ShutdownTasks(t, sig, marker);
  };
  links.report_config = bp::agent::ReportCurrentConfig;
  links.send_shutdown_event = [](bp::api::Client& c, uint64_t host, const std::string& message) {
    bp::checkin::SendShutdownEvent(c, host, message);
  };
  links.check_in = [](bp::api::Client& c, uint64_t host, const bp::options::Config& config) {
    bp::checkin::Setup(config.Name, bp::agent::kProgramVersion, config.BuildVersion, Unowned(c));
    bp::checkin::Send(host);
    bp::checkin::SendStartupEvent(c, host, config.Name, bp::agent::kProgramVersion);
  };
  links.start_tag_syncer = StartTagSyncer;
  // Option parsing reads the Parameter Store through the process transport.
  bp::options::InstallAwsParameterStore(bp::http::DefaultDoer());
  std::shared_ptr<bp::api::Client> client = bp::agent::ConfigInit(cfg, o, args, links);
  bp::agent::StartupSettings& st = bp::agent::Settings();
  t.process_ticker.Set(st.ticker);

  // 8.
  t.in_samples.Set(std::make_shared<Chan<Sample>>(400));
  t.out_samples.Set(std::make_shared<Chan<Sample>>(400));

  // 9.
  bp::agent::initFeatures(st.ticker, client, cfg.Name, o, st);

  // 10. Tasks 1 to 10 in their order. A task not in this build is a slot left empty; its exit
  //     token stays in its queue, so the orderly stop does not wait for it.
  //   2 dropped-ticks reporter, 3 API-traffic reporter: not in this build.
  const std::string agent_name = cfg.Name;
  const std::shared_ptr<bp::Ticker> ticker = st.ticker;
  {
    // 1. The check-in loop; the token only seeds its schedule.
    std::shared_ptr<bp::Subscriber> sub = ticker->Subscribe("SendLoop");
    Go([sub, token = o.api_token, host = o.host_id] {
      bp::checkin::SendLoop(token, host, sub->C());
      sub->Unsubscribe();
    });
  }
  {
    // 4. The metrics sender gives its exit token back once, when it has really ended.
    t.send_to_aggr_exited->try_recv();
    bp::aggregator::Options mo;
    mo.register_task = [](const std::string& name) -> std::function<void(bool)> {
      std::shared_ptr<bp::checkin::State> h = bp::checkin::Default().StartWithTimeout(name);
      return [h](bool panicking) { panicking ? h->ExitPanicking() : h->Exit(); };
    };
    Go([&t, addresses = o.aggr_uri.Items(), binary = o.aggr_bin_proto, agent_name, robust = st.robust, mo] {
      bp::aggregator::RunRobustly(addresses, binary, agent_name, *t.out_samples.Get(),
                                      t.send_to_aggr_exited.get(), robust, mo);
    });
  }
  {
    // 5. The event sender: "Database Connection Error" is rate-limited, every other type is
    //    posted at once. It ends with its ticks.
    bp::events::AddRateLimitedType(std::string(bp::events::kDatabaseConnectionError));
    std::shared_ptr<bp::Subscriber> sub = ticker->Subscribe("sendEvents");
    Go([e, sub, create = bp::events::CreateVia(client), resend = o.event_resend_period] {
      TaskUpdates updates("sendEvents");
      UnsubscribeOnExit release(*sub);
      bp::events::ReportEvents(create, e->events, sub->C(), resend, nullptr);
    });
  }
  //   6 digest queue: not in this build.
  {
    // 7. The high-alert task; its subscription is named by its status handle.
    std::shared_ptr<bp::checkin::State> h = bp::checkin::Default().StartWithTimeout("sendFaults");
    std::shared_ptr<bp::Subscriber> sub = ticker->Subscribe(h->Name());
    Go([e, h, sub, fault_duration = o.fault_duration] {
      bp::checkin::ExitGuard exit(h);
      UnsubscribeOnExit release(*sub);
      bp::RunHighAlert(sub->C(), e->faults_received, fault_duration, [&h] { h->Ok(); });
    });
  }
  {
    // 8. The fault tracker: its two tasks release their subscriptions themselves.
    e->fault_tracker.NotifyDir = o.log_dir;
    e->fault_tracker.Interlude = o.fault_interlude;
    e->fault_tracker.FaultFileName = agent_name + "-%s.fault";
    e->fault_tracker.AgentName = agent_name;
    auto [recorder, reader] =
        e->fault_tracker.Start(ticker->Subscribe("faultTracker1"), ticker->Subscribe("faultTracker2"), e->faults_to_send,
                               e->faults_received, [](const std::string& task) {
                                 std::shared_ptr<bp::checkin::State> h = bp::checkin::Default().StartWithTimeout(task);
                                 return bp::afd::TrackerStatus{[h] { h->Ok(); }, [h] { h->Error(""); },
                                                               [h] { h->Exit(); }};
                               });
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
    std::shared_ptr<bp::checkin::State> h = bp::checkin::Default().StartWithTimeout("detectFaults");
    Go([dc, h] {
      bp::checkin::ExitGuard exit(h);
      bp::afd::DetectFaults(dc);
    });
  }
  //   10 query link: not in this build.
  // 11. Sample handler or plain sample sender: not in this build (handleSamplesExited keeps
  //     its token).
  // 12. The variables sender reports only changed values; it holds its own subscription.
  Go([e, ticker, report = bp::variables::ReportVia(client), host = o.host_id] {
    bp::variables::SendVarsToAPI(e->vars, report, host, *ticker, true);
  });

  // 13. The connection call; without a session the stop cancelled it, and the process ends
  //     through the orderly stop.
  bp::agent::AgentConnectEnv connect_env(
      client, o.host_id, o,
      bp::agent::ConnectReportsFor(bp::checkin::Default(), bp::agent::Features().db_connection, o.host_id));
  bp::agent::Connected conn = bp::agent::connectToDB(t.cancel_connect_to_db, connect_env);
  t.exited_connect_to_db.close();
  bp::Done forever;
  if (!conn.session) forever.wait();

  // 14. An unknown role skips the role report and the host description.
  bp::agent::ClusterRole role = bp::agent::GetClusterRole(*conn.session);
  bp::agent::ReportClusterRole(*client, o.host_id, o.dry_run, role, bp::agent::Cred(conn.creds, "host"));

  // 15. Variables sampler (task 13), then status sampler (task 14); each ends with its ticks.
  //     Both only take their own copies of the connected session (again after a failure), so
  //     they share it rather than holding one more idle connection and login.
  std::shared_ptr<const bp::agent::Session> session(std::move(conn.session));
  {
    bp::agent::VariablesSettings vs;
    vs.period = o.update_variables;
    vs.cache = &e->cluster_ids;
    vs.hosts = &client->Hosts;
    std::shared_ptr<bp::Subscriber> sub = ticker->Subscribe("getVariables");
    Go([e, sub, vs, session] {
      TaskUpdates updates("getVariables");
      UnsubscribeOnExit release(*sub);
      bp::agent::getVariables(e->vars, *session, sub->C(), vs);
    });
  }
  {
    bp::agent::StatusSamplerSettings ss;
    ss.events.host_id = o.host_id;
    ss.events.max_db_conns_threshold = o.max_db_conns_threshold;
    std::shared_ptr<bp::Subscriber> sub = ticker->Subscribe("getStatus");
    Go([e, &t, sub, ss, session] {
      TaskUpdates updates("getStatus");
      UnsubscribeOnExit release(*sub);
      bp::agent::getStatus(*t.in_samples.Get(), &e->vars, e->events, sub->C(), *session, ss);
    });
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
  {
    // The driver sets up its shared-memory counters from a library constructor, before main can
    // turn them off. The name goes at once (the mapping stays valid), so a process that ends
    // with _exit leaves no /dev/shm file behind to collide with a later process of its pid.
    const std::string name = "/mongoc-" + std::to_string(getpid());
    shm_unlink(name.c_str());
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  bp::process::RunCatchingPanic([&] { RunEntry(args); });
  return 0;
}
