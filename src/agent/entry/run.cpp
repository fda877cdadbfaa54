#include "agent/entry/run.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/afd/detect_faults.h"
#include "agent/afd/fault_tracker.h"
#include "agent/afd/high_alert.h"
#include "agent/cloud/cloudwatch_metrics.h"
#include "agent/sizes/size_metrics.h"
#include "agent/collectors/cluster_role.h"
#include "agent/collectors/server_variables.h"
#include "agent/collectors/status_sampler.h"
#include "agent/connection/connect_reports.h"
#include "agent/connection/connect_to_db.h"
#include "agent/entry/agent_features.h"
#include "agent/entry/config_startup.h"
#include "agent/entry/options.h"
#include "agent/entry/orderly_stop.h"
#include "agent/entry/service_links.h"
#include "agent/entry/startup_settings.h"
#include "agent/entry/task_table.h"
#include "core/chan.h"
#include "core/sample.h"
#include "core/text/outside_text.h"
#include "core/ticker.h"
#include "core/uptime.h"
#include "platform/http/curl_transport.h"
#include "platform/mongo/client.h"
#include "platform/mongo/connector.h"
#include "platform/mongo/shared_counters.h"
#include "platform/os/heap_arenas.h"
#include "platform/os/ignore_sigpipe.h"
#include "platform/os/time_zone.h"
#include "runtime/aggregator/metrics_sender.h"
#include "runtime/log/log.h"
#include "runtime/options/aws_parameter_store.h"
#include "runtime/process/fatal.h"
#include "queries/digest/digest_queue.h"
#include "queries/link/agent_link.h"
#include "queries/link/sample_decode.h"
#include "queries/link/sample_intake.h"
#include "queries/samples/explainer.h"
#include "queries/samples/filters.h"
#include "queries/samples/sample_sender.h"
#include "queries/survey/current_ops.h"
#include "runtime/process/tasks.h"
#include "runtime/profiling/profiling.h"
#include "runtime/selfmetrics/self_metrics.h"
#include "service/api/self_reports.h"
#include "service/api/records.h"
#include "service/reports/checkin/checkin.h"
#include "service/reports/events/event_reporter.h"
#include "service/reports/features/features.h"
#include "service/reports/tags/tags.h"
#include "service/reports/variables/variables_reporter.h"

namespace bp::entry {
namespace {

using namespace std::chrono_literals;
using VarsMap = std::map<std::string, std::string>;
using Report = TaskRow::Report;

// libmongoc's levels (error, critical, warning, message, info, debug, trace) on the agent's.
void LogDriverLine(int level, std::string_view domain, std::string_view message) {
  static constexpr log::LogLevel kLevels[] = {log::kError, log::kError, log::kWarn,  log::kInfo,
                                              log::kVerbose, log::kDebug, log::kDebug};
  const log::LogLevel to = level >= 0 && level < 7 ? kLevels[level] : log::kDebug;
  // The driver's lines may quote the server's own texts.
  log::Writef(to, "%s: %s", std::string(domain), text::ForLog(message));
}

// The client lives as long as the process; the services made from it only need to reach it.
std::shared_ptr<api::Client> Unowned(api::Client& c) { return {std::shared_ptr<void>(), &c}; }

// The tag syncer lives as long as the process (its task ends with the ticker).
std::shared_ptr<tags::Syncer>* g_tag_syncer = nullptr;

void StartTagSyncer(api::Client& c, uint64_t host, std::shared_ptr<Subscriber> sub, const std::string& mode,
                    const std::vector<std::string>& host_tags) {
  g_tag_syncer = new std::shared_ptr<tags::Syncer>(
      tags::Syncer::NewSyncer(host, std::move(sub), tags::ModifyVia(Unowned(c)), mode));
  if (host_tags.empty()) return;
  // An entry holding "=" is not split: the whole entry is the key.
  std::vector<api::Tag> additions;
  additions.reserve(host_tags.size());
  for (const std::string& entry : host_tags) additions.push_back(api::Tag{entry, ""});
  std::shared_ptr<Chan<api::TagsPayload>> source = (*g_tag_syncer)->AddSource("HostTags");
  api::TagsPayload payload;
  payload.Additions = std::move(additions);
  source->send(std::move(payload));
  source->close();
}

// The query pipeline's queues: the capture agent's samples, the explained samples (only while
// explains are on) and the digest queue (made with its sender before the database connection).
struct QueryPipeline {
  link::SampleQueue samples{link::kSampleQueueCapacity, link::kSampleQueueBytes, link::QueuedSampleBytes};
  std::unique_ptr<link::SampleQueue> explained;
  std::shared_ptr<digest::DigestQueue> digests;
};

// The queues and signals of the entry; made once, never replaced, never destroyed (tasks use
// them up to the process exit).
struct Entry {
  QueryPipeline queries;
  Chan<api::Event> events{40};
  Chan<VarsMap> vars{10};
  Chan<api::Event> faults_to_send{5};
  Chan<api::Event> faults_received{5};
  afd::Tracker fault_tracker;
  collectors::ClusterNameIDCache cluster_ids;
  // The size tickers, the connection signals, the exit queues with their birth tokens, the
  // explain enable signal and the link's control holder: what the orderly stop acts on.
  StopTargets stop;
};

StartupLinks MakeStartupLinks(StopTargets& t) {
  StartupLinks links;
  links.cleanup = [&t](const process::Signal& sig, process::CleanupState& marker) {
    return ShutdownTasks(t, sig, marker);
  };
  links.report_config = ReportCurrentConfig;
  links.send_shutdown_event = [](api::Client& c, uint64_t host, const std::string& message) {
    checkin::SendShutdownEvent(c, host, message);
  };
  links.check_in = [](api::Client& c, uint64_t host, const options::Config& config) {
    checkin::Setup(config.Name, kProgramVersion, config.BuildVersion, Unowned(c));
    checkin::Send(host);
    checkin::SendStartupEvent(c, host, config.Name, kProgramVersion);
  };
  links.start_tag_syncer = StartTagSyncer;
  // Profiling runs until the process ends; it holds no subscription and no exit token.
  links.start_profiler = [](api::Client& c, uint64_t host, const std::string& agent, const std::string& value) {
    process::Go(std::string(profiling::kTaskName), [client = Unowned(c), host, agent, value] {
      profiling::Run(value, api::ProfileUploader(client, host, agent));
    });
  };
  return links;
}

// --- Rows of the tasks that run from the start-up on ---

// The check-in loop; the token only seeds its schedule.
TaskRow CheckInLoopRow(const AgentOptions& o) {
  return {.name = "SendLoop",
          .subscription = "SendLoop",
          .body = [token = o.api_token, host = o.host_id](TaskContext& c) {
            checkin::SendLoop(token, host, c.sub->C());
          }};
}

// The dropped ticks of every ticker, on a 1 s timer of its own; its dry subscription keeps the
// process ticker's finish until it has ended.
TaskRow MissedTicksRow(StopTargets& t, const AgentOptions& o, const std::string& agent_name) {
  return {.name = std::string(selfmetrics::kMissedTicksTask),
          .subscription = std::string(selfmetrics::kMissedTicksSubscription),
          .dry_subscription = true,
          .report = Report::kStartEnd,
          .body = [&t, host = o.host_id, agent_name](TaskContext&) {
            selfmetrics::GetMissedMultiticks(*t.out_samples.Get(), host, agent_name,
                                             {t.process_ticker.Get(), t.gen_databases_ticker, t.gen_tables_ticker});
          }};
}

// The API traffic of the process, every tick.
TaskRow ApiTrafficRow(StopTargets& t, const AgentOptions& o, const std::string& agent_name) {
  return {.name = std::string(selfmetrics::kApiTrafficTask),
          .subscription = std::string(selfmetrics::kApiTrafficSubscription),
          .report = Report::kStatus,
          .body = [&t, host = o.host_id, agent_name](TaskContext& c) {
            selfmetrics::GetApiTraffic(*t.out_samples.Get(), host, agent_name, c.sub->C(), api::ApiTrafficSource(),
                                       [&c] { c.state->Ok(); });
          }};
}

// The metrics sender reports under its own name and gives its exit token back once, when it has
// really ended.
TaskRow MetricsSenderRow(StopTargets& t, const AgentOptions& o, const StartupSettings& st,
                         const std::string& agent_name) {
  return {.name = "sendToAggr",
          .exit = t.send_to_aggr_exited,
          .body = [&t, addresses = o.aggr_uri.Items(), binary = o.aggr_bin_proto, agent_name,
                   robust = st.robust](TaskContext&) {
            aggregator::Options mo;
            mo.register_task = [](const std::string& name) -> std::function<void(bool)> {
              std::shared_ptr<checkin::State> h = checkin::Default().StartWithTimeout(name);
              return [h](bool panicking) { panicking ? h->ExitPanicking() : h->Exit(); };
            };
            aggregator::RunRobustly(addresses, binary, agent_name, *t.out_samples.Get(), t.send_to_aggr_exited.get(),
                                    robust, mo);
          }};
}

// "Database Connection Error" is rate-limited, every other type is posted at once. The sender
// reads the rate-limited types once, as it starts.
TaskRow EventSenderRow(Entry* e, const std::shared_ptr<api::Client>& client, const AgentOptions& o) {
  return {.name = "sendEvents",
          .subscription = "sendEvents",
          .report = Report::kStartEnd,
          .before_start = [] { events::AddRateLimitedType(std::string(events::kDatabaseConnectionError)); },
          .body = [e, create = events::CreateVia(client), resend = o.event_resend_period](TaskContext& c) {
            events::ReportEvents(create, e->events, c.sub->C(), resend, nullptr);
          }};
}

// The digest queue and its sender on the subscription "DigestQueue", which the sender releases
// itself. The stop closes the queue only after the ticker finished, so what is still pending
// then is not sent.
TaskRow DigestQueueRow(Entry* e, const std::shared_ptr<api::Client>& client, const AgentOptions& o,
                       const StartupSettings& st) {
  digest::DigestQueue::Config dc;
  dc.queue_size = digest::kQueueSize;
  dc.lru_capacity = static_cast<uint32_t>(o.max_query_slots);  // in range: checked at start-up
  dc.obfuscation = o.query_obfuscation;
  return {.name = "DigestQueue",
          .start = [e, client, dc, ticker = st.ticker] {
            std::shared_ptr<Subscriber> sub = ticker->Subscribe("DigestQueue");
            e->queries.digests =
                digest::NewDigestQueue(dc, digest::BulkCreateVia(client), sub->C(), [sub] { sub->Unsubscribe(); });
            e->stop.close_digest_queue.Set([q = e->queries.digests] { q->Close(); });
          }};
}

// The high-alert task's subscription is named by its status handle.
TaskRow HighAlertRow(Entry* e, const AgentOptions& o) {
  return {.name = "sendFaults",
          .subscribe_as_status = true,
          .report = Report::kStatus,
          .body = [e, fault_duration = o.fault_duration](TaskContext& c) {
            afd::RunHighAlert(c.sub->C(), e->faults_received, fault_duration, [&c] { c.state->Ok(); });
          }};
}

// The fault tracker's two tasks run under the restart runner and release their subscriptions
// themselves.
TaskRow FaultTrackerRow(Entry* e, const AgentOptions& o, const StartupSettings& st, const std::string& agent_name) {
  return {.name = "faultTracker",
          .start = [e, dir = o.log_dir, interlude = o.fault_interlude, agent_name, ticker = st.ticker] {
            e->fault_tracker.NotifyDir = dir;
            e->fault_tracker.Interlude = interlude;
            e->fault_tracker.FaultFileName = agent_name + "-%s.fault";
            e->fault_tracker.AgentName = agent_name;
            auto tasks = e->fault_tracker.Start(
                ticker->Subscribe("faultTracker1"), ticker->Subscribe("faultTracker2"), e->faults_to_send,
                e->faults_received, [](const std::string& task) {
                  std::shared_ptr<checkin::State> h = checkin::Default().StartWithTimeout(task);
                  return afd::TrackerStatus{[h] { h->Ok(); }, [h] { h->Error(""); }, [h] { h->Exit(); }};
                });
            tasks.first.detach();
            tasks.second.detach();
          }};
}

// The fault detector ends when the status samples are closed, and closes its exit queue.
TaskRow FaultDetectorRow(Entry* e, const AgentOptions& o) {
  StopTargets& t = e->stop;
  afd::DetectFaultsConfig dc;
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
  return {.name = "detectFaults",
          .report = Report::kStatus,
          .exit = t.detect_faults_exited,
          .body = [dc](TaskContext&) { afd::DetectFaults(dc); }};
}

// The link with the capture agent, restarted on a panic; the stop asks it to end through the
// control pair kept here.
TaskRow QueryLinkRow(Entry* e, const AgentOptions& o, const std::string& agent_name) {
  link::IntakeSettings intake{o.disable_sampling, &link::SamplingSwitch()};
  intake.limits.text = static_cast<size_t>(o.max_important_sample_length);  // in 1..63488: ranged at start-up
  return {.name = link::kQueryLinkTask,
          .start = [e, intake, run_dir = o.run_dir, host = o.host_id, agent_name] {
            link::Starter starter = [](std::function<void()> task) {
              GoRobust(link::kQueryLinkTask, std::move(task)).detach();
            };
            link::CommFunc worker = link::SampleWorker(link::GobSampleSource, e->queries.samples, intake);
            std::shared_ptr<link::LinkControl> control =
                link::ConnectToCaptureAgent(run_dir, agent_name, host, starter, {worker});
            e->stop.capture_agent_link_closer.Set(control);
          }};
}

// The sample sender of `queue`, mirrored by "Query Samples"; the filters run as it drains.
TaskRow SampleSenderRow(link::SampleQueue* queue, const std::shared_ptr<api::Client>& client, const AgentOptions& o,
                        const StartupSettings& st, std::function<void()> after) {
  samples::SampleRules rules;
  rules.disable_sampling = o.disable_sampling;
  rules.disable_sampling_text = o.disable_sampling_text;
  rules.sampling_switch = &link::SamplingSwitch();
  rules.filter = st.pattern_filter;
  rules.text_allow = &st.sample_text_allow;
  rules.comments = st.comments;
  samples::SenderOptions so;
  so.add_samples = [client](const std::vector<api::QuerySample>& list) { return client->Queries.AddSamples(list); };
  so.gateway = st.gateway;
  so.take = [rules](link::SampleQueue& q) { return samples::TryGetSample(q, rules); };
  TaskRow row{.name = "sendQuerySamplesToAPI",
              .subscribe_as_status = true,
              .report = Report::kStatus,
              .body = [queue, so, after = std::move(after)](TaskContext& c) mutable {
                so.ticks_ended = [&c] { c.sub->Unsubscribe(); };
                samples::SendQuerySamplesToAPI(*queue, c.sub->C(), *c.state, so);
                if (after) after();
              }};
  row.on_status = [](checkin::State& s) { Features().query_samples.MirrorCheckin(s); };
  return row;
}

// With explains off the sender reads the capture agent's samples itself; otherwise the handler
// passes every sample (explained when it can) to the explained queue, which the sender reads.
// Either way the stop learns the end of the stage from handle_samples_exited, closed by the
// sender once it has sent the last samples; the sender's row takes its token.
std::vector<TaskRow> SampleRows(Entry* e, const std::shared_ptr<api::Client>& client, const AgentOptions& o,
                                const StartupSettings& st) {
  StopTargets& t = e->stop;
  std::shared_ptr<Chan<int>> exited = t.handle_samples_exited;
  if (o.enable_explains.Is("false")) {
    TaskRow sender = SampleSenderRow(&e->queries.samples, client, o, st, [exited] { exited->close(); });
    sender.exit = exited;
    return {std::move(sender)};
  }
  e->queries.explained = std::make_unique<link::SampleQueue>(link::kSampleQueueCapacity, link::kSampleQueueBytes,
                                                               link::QueuedSampleBytes);
  samples::ExplainOptions eo;
  eo.max_sample_slots = o.max_sample_slots;
  eo.host_id = o.host_id;
  eo.text_withheld = [text_off = o.disable_sampling_text, comments = st.comment_only] {
    return (text_off && !link::SamplingSwitch().Get()) || comments;
  };
  eo.stopping = &t.stopping;
  TaskRow handler{.name = "handleSamples",
                  .report = Report::kStartEnd,
                  .body = [e, &t, eo](TaskContext&) {
                    samples::Handle(t.explain_en_ch, e->queries.samples, *e->queries.explained, *t.out_samples.Get(),
                                    e->events, Features().explain_query_samples, eo);
                    e->queries.explained->close();
                  }};
  TaskRow sender = SampleSenderRow(e->queries.explained.get(), client, o, st, [exited] { exited->close(); });
  sender.exit = exited;
  std::vector<TaskRow> rows;
  rows.push_back(std::move(handler));
  rows.push_back(std::move(sender));
  return rows;
}

// The variables sender reports only changed values; it holds its own subscription.
TaskRow VariablesSenderRow(Entry* e, const std::shared_ptr<api::Client>& client, const AgentOptions& o,
                           const StartupSettings& st) {
  return {.name = "SendVarsToAPI",
          .body = [e, ticker = st.ticker, report = variables::ReportVia(client), host = o.host_id](TaskContext&) {
            variables::SendVarsToAPI(e->vars, report, host, *ticker, true);
          }};
}

// The tasks that run from the start-up on, before the database connection, in their order.
std::vector<TaskRow> TasksBeforeConnection(Entry* e, const std::shared_ptr<api::Client>& client, const AgentOptions& o,
                                           const StartupSettings& st, const std::string& agent_name) {
  StopTargets& t = e->stop;
  std::vector<TaskRow> rows;
  rows.push_back(CheckInLoopRow(o));
  rows.push_back(MissedTicksRow(t, o, agent_name));
  rows.push_back(ApiTrafficRow(t, o, agent_name));
  rows.push_back(MetricsSenderRow(t, o, st, agent_name));
  rows.push_back(EventSenderRow(e, client, o));
  rows.push_back(DigestQueueRow(e, client, o, st));
  rows.push_back(HighAlertRow(e, o));
  rows.push_back(FaultTrackerRow(e, o, st, agent_name));
  rows.push_back(FaultDetectorRow(e, o));
  rows.push_back(QueryLinkRow(e, o, agent_name));
  for (TaskRow& row : SampleRows(e, client, o, st)) rows.push_back(std::move(row));
  rows.push_back(VariablesSenderRow(e, client, o, st));
  return rows;
}

// --- Rows of the tasks that need the connected session ---

// The collectors each end with their ticks. Both only take their own copies of the session
// (again after a failure), so they share it rather than holding one more idle connection and
// login.
TaskRow VariablesSamplerRow(Entry* e, const std::shared_ptr<api::Client>& client, const AgentOptions& o,
                            const std::shared_ptr<const connection::Session>& session) {
  collectors::VariablesSettings vs;
  vs.period = o.update_variables;
  vs.cache = &e->cluster_ids;
  vs.hosts = &client->Hosts;
  return {.name = "getVariables",
          .subscription = "getVariables",
          .report = Report::kStartEnd,
          .body = [e, vs, session](TaskContext& c) { collectors::getVariables(e->vars, *session, c.sub->C(), vs); }};
}

TaskRow StatusSamplerRow(Entry* e, const AgentOptions& o, const std::shared_ptr<const connection::Session>& session) {
  collectors::StatusSamplerSettings ss;
  ss.events.host_id = o.host_id;
  ss.events.max_db_conns_threshold = o.max_db_conns_threshold;
  return {.name = "getStatus",
          .subscription = "getStatus",
          .report = Report::kStartEnd,
          .body = [e, ss, session](TaskContext& c) {
            collectors::getStatus(*e->stop.in_samples.Get(), &e->vars, e->events, c.sub->C(), *session, ss);
          }};
}

// The current-operations survey offers its digests to the queue and reads through the runner
// of the last successful dial; it reports and subscribes under its own status handle.
TaskRow SurveyRow(Entry* e, const AgentOptions& o, const StartupSettings& st) {
  survey::ProcesslistTask task;
  task.ticker = st.ticker.get();
  task.table = &checkin::Default();
  task.feature = Features().db_processlist;
  task.samples = e->stop.out_samples.Get().get();
  task.events = &e->events;
  task.offer = [q = e->queries.digests](const api::Query& r) {
    return static_cast<int>(digest::QueueQueryDigest(q.get(), r));
  };
  task.runner = mongo::DefaultConnector();
  task.options.host_id = o.host_id;
  task.options.long_running_threshold = o.long_running_event_threshold;
  return {.name = std::string(survey::kTaskName),
          .when = o.enable_processlist,
          .body = [task](TaskContext&) { survey::RunProcesslistTask(task); }};
}

// The cloud metrics start on their own task and set the "CloudWatch Metrics" feature.
TaskRow CloudMetricsRow(Entry* e, const AgentOptions& o, const StartupSettings& st,
                        const connection::Credentials& creds) {
  cloud::CloudSettings cs;
  cs.enable = o.enable_cloudwatch.String();
  cs.host_id = o.host_id;
  cs.doer = http::DefaultDoer();
  return {.name = "MonitorDocDBCloudWatch",
          .when = !o.enable_cloudwatch.Is("false"),
          .start = [e, cs, creds, ticker = st.ticker] {
            cloud::MonitorDocDBCloudWatch(cs, creds, ticker, *e->stop.out_samples.Get(), e->vars,
                                          Features().cloudwatch_metrics);
          }};
}

// The explainer waits for this one value; the entry waits until the handler takes it (or the
// stop closed the signal).
TaskRow ExplainEnableRow(Entry* e, const AgentOptions& o) {
  return {.name = "explainEnCh",
          .when = !o.enable_explains.Is("false"),
          .start = [e] {
            log::Warn("Enable Explains");
            e->stop.explain_en_ch.send(true);
          }};
}

// The three size tasks run under the restart runner on the size tickers and the process ticker;
// they end together, and the stop ends them with their tickers.
TaskRow SizeTasksRow(Entry* e, const std::shared_ptr<api::Client>& client, const AgentOptions& o,
                     const StartupSettings& st) {
  sizes::SizeSettings ss;
  ss.host_id = o.host_id;
  ss.limits = {o.top_table_limit, o.top_schema_limit, o.digest_metrics};
  ss.force = o.enable_tablesize.Is("true");
  ss.client = client;
  return {.name = "GetTableData",
          .when = !o.enable_tablesize.Is("false"),
          .start = [e, ss, ticker = st.ticker, robust = st.robust] {
            StopTargets& t = e->stop;
            for (Task& task : sizes::GetTableData(*t.out_samples.Get(), t.gen_databases_ticker, t.gen_tables_ticker,
                                                  ticker, ss, robust)) {
              task.detach();
            }
          }};
}

// What starts once the database is connected, in its order; a row switched off by its option
// is skipped.
std::vector<TaskRow> TasksOnceConnected(Entry* e, const std::shared_ptr<api::Client>& client, const AgentOptions& o,
                                        const StartupSettings& st, const connection::Connected& conn,
                                        const std::shared_ptr<const connection::Session>& session) {
  std::vector<TaskRow> rows;
  rows.push_back(VariablesSamplerRow(e, client, o, session));
  rows.push_back(StatusSamplerRow(e, o, session));
  rows.push_back(SurveyRow(e, o, st));
  rows.push_back(CloudMetricsRow(e, o, st, conn.creds));
  rows.push_back(ExplainEnableRow(e, o));
  rows.push_back(SizeTasksRow(e, client, o, st));
  return rows;
}

}  // namespace

void Run(const std::vector<std::string>& args) {
  os::IgnoreSigpipe();  // a closed reader of a log line or a socket must not end the process
  os::UseOneHeapArena();  // a refusal only costs memory
  os::ReturnBigBlocks();   // so does this one
  os::LoadTimeZone();
  // Before any thread: the driver's own lines go through the agent's log from the first one on
  // (never printed by the driver in a form of its own), and the uptime counts from the start.
  mongo::InitDriver();
  mongo::SetDriverLogSink(LogDriverLine);
  StartUptimeCounter();

  AgentOptions& o = Options();
  options::Config& cfg = ProcessConfig();
  Entry* e = new Entry();  // NOLINT: lives until the process ends
  StopTargets& t = e->stop;
  t.cancel_requests = http::CancelRequests;
  t.close_report_queues = [e] {
    e->events.close();
    e->vars.close();
  };
  t.close_query_samples.Set([e] { e->queries.samples.close(); });

  // The size tickers exist from the start, so the stop can always stop them. The sample queues
  // too: a stop during the start-up closes them, so a fault detector or metrics sender started
  // after it ends at once instead of holding the stop on a queue it never saw.
  const Duration size_period = SizeTickerPeriod();
  t.gen_databases_ticker = Ticker::New(size_period, 1s);
  t.gen_tables_ticker = Ticker::New(size_period, 1s);
  t.in_samples.Set(std::make_shared<Chan<Sample>>(400));
  t.out_samples.Set(std::make_shared<Chan<Sample>>(400));

  // Option parsing reads the Parameter Store before the network set-up, through a transport of
  // its own that honours the proxy variables of the environment.
  options::InstallAwsParameterStore();
  std::shared_ptr<api::Client> client = ConfigInit(cfg, o, args, MakeStartupLinks(t));
  StartupSettings& st = Settings();
  t.process_ticker.Set(st.ticker);

  RegisterAgentFeatures(st.ticker, client, cfg.Name, o, st);

  const std::string agent_name = cfg.Name;
  StartTasks(*st.ticker, TasksBeforeConnection(e, client, o, st, agent_name));

  // Without a session the stop cancelled the connection, and the process ends through the
  // orderly stop.
  connection::AgentConnectEnv connect_env(
      client, o.host_id, {.fetch_config = o.fetch_config, .credentials_file = o.credentials_file, .binding = o.binding},
      connection::ConnectReportsFor(checkin::Default(), Features().db_connection, o.host_id));
  connection::Connected conn = connection::ConnectToDocDB(t.cancel_connect_to_db, connect_env);
  t.exited_connect_to_db.close();
  Done forever;
  if (!conn.session) forever.wait();

  // An unknown role skips the role report and the host description.
  collectors::ClusterRole role = collectors::GetClusterRole(*conn.session);
  collectors::ReportClusterRole(*client, o.host_id, o.dry_run, role, connection::Cred(conn.creds, "host"));

  std::shared_ptr<const connection::Session> session(std::move(conn.session));
  StartTasks(*st.ticker, TasksOnceConnected(e, client, o, st, conn, session));

  forever.wait();
}

}  // namespace bp::entry
