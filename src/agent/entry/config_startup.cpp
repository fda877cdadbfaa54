#include "agent/entry/config_startup.h"

#include <algorithm>

#include "agent/entry/startup_settings.h"
#include "core/text/outside_text.h"
#include "queries/digest/command_digest.h"
#include "queries/digest/digest_queue.h"
#include "queries/sketch/probabilistic_sets.h"
#include "core/text/gotext.h"
#include "core/process_exit.h"
#include "core/redact.h"
#include "platform/os/one_cpu.h"
#include "platform/os/process_io.h"
#include "runtime/process/bindings.h"
#include "runtime/options/path_part.h"
#include "runtime/process/lock.h"
#include "service/transport/net_setup.h"
#include "runtime/process/fatal.h"
#include "runtime/log/log.h"
#include "runtime/process/panic.h"

namespace bp::entry {

const char* const kLicenseText =
    "bp-docdb-metrics terms of use\n"
    "\n"
    "You may run this program to monitor database instances that you operate or are allowed to\n"
    "monitor, and to send what it measures to a monitoring service you have an account with.\n"
    "You may not use it to reach systems you have no right to reach.\n"
    "\n"
    "The program is provided \"as is\", without warranty of any kind, express or implied,\n"
    "including fitness for a particular purpose. In no event shall its authors be liable for any\n"
    "claim, damages or other liability arising from its use.\n";

namespace {

// The metrics-agent part: its table, then the database-agent part, which parses.
void MetricAgentConfigInit(options::Config& cfg, AgentOptions& o, const std::vector<std::string>& args) {
  // The process random source draws from the operating system, so it needs no seed here.
  if (cfg.Name.empty()) throw process::Panic("Config not set");
  RegisterMetricAgentOptions(cfg, o);

  RegisterDBAgentOptions(cfg, o);
  cfg.SetProcessArgs(args);
  if (Error e = cfg.Parse()) log::Fatal(e.message());
  if (o.help_secret) {
    cfg.Usage(true);
    ExitProcess(0);
    return;
  }
  if (o.license) {
    cfg.WriteOutput(kLicenseText);
    ExitProcess(0);
    return;
  }
  log::SetLevel(static_cast<log::LogLevel>(std::clamp<int64_t>(o.log_level, -1, 8)));
  if (o.host_id == 0) log::Fatal("host-id flag required.");

  if (o.api_token.empty()) process::Fatalln(3, "api-token flag required.");
  if (!api::ValidHeaderValue(o.api_token)) process::Fatalln(3, "api-token flag holds a control character.");
}

}  // namespace

void ConfigInit(options::Config& cfg, AgentOptions& o, const std::vector<std::string>& args) {
  InitIdentity(cfg);
  RegisterDocDBOptions(cfg, o);
  MetricAgentConfigInit(cfg, o, args);
}

}  // namespace bp::entry

// The rest of the metrics-agent start-up, after the required options.
namespace bp::entry {

namespace {

std::string JoinList(const std::vector<std::string>& v, const char* sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
  return s;
}

}  // namespace

std::shared_ptr<api::Client> ConfigInit(options::Config& cfg, AgentOptions& o, const std::vector<std::string>& args,
                                        const StartupLinks& links) {
  ConfigInit(cfg, o, args);
  StartupSettings& st = Settings();

  // One processor thread for running tasks: the tasks here block on queues and the network,
  // so one processor is all they need, and the agent never takes more than one beside the
  // database. The processor is the one the scheduler runs the process on now, not a fixed
  // number, so the agents of one machine spread over its processors. A failure only leaves
  // the process free to use more; it changes nothing else.
  (void)os::PinToCurrentCpu();

  api::SetApiBaseURI(o.api_uri);
  std::shared_ptr<api::Client> client = api::Client::NewClient(o.api_token);
  if (Error e = transport::NetSetup(o.proxy_uri, o.override_os_certs, o.skip_certs)) process::Fatalln(4, "bad proxy:", RedactURLPasswords(e.message()));

  // The remote configuration ranks below every local source; "dyn-sample-text" stays local.
  if (o.fetch_config) {
    api::ReplyOf<api::StringMap> remote = client->Agents.GetConfig(o.host_id, cfg.Name);
    if (remote.err) process::Fatalln(7, "failed to get config from the API:", RedactURLPasswords(remote.err.message()));
    const bool dyn = o.dyn_sample_text;
    cfg.SetMultipleWithSource(options::kSourceApi, remote.value);
    o.dyn_sample_text = dyn;
  }

  ClampSampleLengths(o);
  if (o.dry_run) client->SetReadOnly(true);
  // The timed actions are not part of this build; nothing to hand over.

  if (o.log_type == "file") {
    std::string dir = o.log_dir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    const std::string path = dir + text::Sprintf("%s_%d.log", cfg.Name, o.host_id);
    log::Options lo;
    lo.MaxSize = o.log_max_size * 1000000;
    lo.MaxBackups = static_cast<int>(o.log_max_backups);
    if (Error e = log::UseLogfile(path, lo)) log::Fatal(RedactURLPasswords(e.message()));
  } else if (o.log_type == "syslog") {
    log::Fatal("syslog unsupported");
  } else if (o.log_type != "stderr") {
    log::Fatal("illegal value for --log-type:" + RedactURLPasswords(o.log_type));
  }
  log::SetLevel(static_cast<log::LogLevel>(std::clamp<int64_t>(o.log_level, -1, 8)));
  client->SetLogger(std::make_shared<api::ProcessLogger>());

  // The supervisor already guarantees a single child.
  if (!IsSupervisorChild()) {
    if (process::LockProcess(o.lock_dir, text::Sprintf("%s_%d", cfg.Name, o.host_id))) {
      os::WriteStderr("another instance appears to be running\n");
      ExitProcess(5);
    }
  }

  if (o.tags_sync_mode != "merge" && o.tags_sync_mode != "mirror") {
    log::Fatalf("Illegal value for --tags-sync-mode: %q", RedactURLPasswords(o.tags_sync_mode));
  }
  log::Print(RedactURLPasswords(text::Sprintf("%s version %s on host %d starting (binding %s), sending to %v and %s",
                                              cfg.Name, cfg.Version, o.host_id, o.binding, o.aggr_uri.Items(), o.api_uri)));
  if (o.dyn_sample_text) {
    o.dyn_sample_text = false;
    log::Println("RT signals unsupported; ignoring dyn-sample-text");
  }

  // From here on an interrupt or terminate request runs the orderly stop.
  process::GracefulExit g;
  g.program = cfg.Name;
  g.version = cfg.Version;
  if (links.send_shutdown_event) {
    g.send_event = [client, host = o.host_id, send = links.send_shutdown_event](const std::string& m) {
      send(*client, host, m);
    };
  }
  g.cleanup = links.cleanup;
  process::StartGracefulExit(std::move(g));

  if (o.fetch_config && links.report_config) {
    if (Error e = links.report_config(*client, o.host_id, cfg.Name, cfg.CurrentConfig())) {
      log::Warnf("can't report config to API: %s", text::ForLog(e));
    }
  }
  if (!o.profiling.empty() && links.start_profiler) links.start_profiler(*client, o.host_id, cfg.Name, o.profiling);
  if (links.check_in) links.check_in(*client, o.host_id, cfg);

  o.aggr_uri.Assign(options::ReplacePathPartSlice(o.aggr_uri.Items(), "{RUNDIR}", o.run_dir));
  st.robust.RateLimit = o.robust_rate;
  st.robust.Timeout = o.robust_timeout;
  st.robust.RetryDelay = Duration(0);
  st.robust.PrintStack = true;
  st.robust.Logger = [](const std::string& line) { log::Warn(line); };
  ApplySampleTextWhitelist(o.sample_text_whitelist, st.sample_text_allow);

  if (!o.binding.empty()) {
    if (std::optional<process::Bindings> b = process::NormaliseBindingOption(o.binding, false)) {
      if (!b->ns.empty()) log::Fatalln("invalid binding namespace", RedactURLPasswords(o.binding));
      o.binding = JoinList(b->bind, ",");
    }
  }

  // Digest options: the digester of query texts and the command digests share the length.
  if (o.max_digest_length < 1 || o.max_digest_length > 65000) o.max_digest_length = 65000;
  digest::SetMaxDigestLength(o.max_digest_length);
  st.digest.max_digest_length = o.max_digest_length;
  st.digest.stopwords = o.digest_stopwords.Items();
  st.digest.deny_tags = o.tag_denylist.Items();
  st.digest.allow_tags = o.tag_allowlist.Items();
  st.digest.strip_columns = o.strip_columns_regexp;
  st.digest.strip_columns_insert = o.strip_columns_regexp_insert;
  st.digest.strip_columns_select = o.strip_columns_regexp_select;
  st.digest.strip_columns_update = o.strip_columns_regexp_update;
  st.digest.protect = o.digest_protect_regexp;
  st.digest.tag_delimiters = o.tag_delimiters.String();
  st.deny_tag_names.insert(o.tag_denylist.Items().begin(), o.tag_denylist.Items().end());
  st.allow_tag_names.insert(o.tag_allowlist.Items().begin(), o.tag_allowlist.Items().end());
  if (st.deny_tag_names.count("db")) {
    log::Println("Disabling 'db' query tag metrics");
    o.disable_db_metrics = true;
  }
  if (st.deny_tag_names.count("user")) {
    log::Println("Disabling 'user' query tag metrics");
    o.disable_user_metrics = true;
  }
  if (st.deny_tag_names.count("origin")) {
    log::Println("Disabling 'origin' query tags metrics");
    o.disable_caller_metrics = true;
  }
  if (Error e = digest::ApplyDigestOptions(st.digest)) log::Fatal(RedactURLPasswords(e.message()));
  // The digest queue's known-ID set is sized from it when the queue is made.
  if (Error e = digest::CheckQuerySlots(o.max_query_slots)) log::Fatal(e.message());

  // Comment rules: "*" keeps whole comments, any other pattern the first match in them.
  st.comment_only = !o.query_comment_pattern.empty();
  if (st.comment_only) {
    Result<samples::CommentRule> rule = samples::CommentRule::New(o.query_comment_pattern);
    if (!rule.ok()) log::Fatal(RedactURLPasswords(rule.error().message()));
    st.comments = *rule;
  }

  // The gateway is used only while sampling and sample text are both enabled.
  if (o.disable_sampling) {
    log::Println("Sampling is disabled: Samples will not be sent to the API");
  } else if (o.disable_sampling_text) {
    log::Println("Sample text is disabled: Samples will have text stripped before they are sent to the API");
  } else if (!o.security_gateway.empty()) {
    // The address may carry a password; the log shows it masked, as the configuration report does.
    log::Println("Sample text will be sent to Security Gateway at", RedactURLPasswords(o.security_gateway));
    st.security_gateway = o.security_gateway;
    gateway::SetSgBaseURI(o.security_gateway);
    st.gateway = gateway::Client::NewClient("");
  }

  // The sample pattern filter; the explainer's sketches are sized from "max-sample-slots".
  Result<samples::PatternFilter> filter = samples::PatternFilter::New(o.query_whitelist_pattern, o.query_blacklist_pattern);
  if (!filter.ok()) log::Fatal(RedactURLPasswords(filter.error().message()));
  st.pattern_filter = *filter;
  if (Error e = sketch::ValidateMaxSampleSlots(o.max_sample_slots)) log::Fatal(e.message());

  if (!o.credentials_file.empty()) o.credentials_file = ExpandCredentialsPath(o.credentials_file, o.host_id);
  st.ticker = Ticker::New(std::chrono::seconds(1), std::chrono::seconds(1));
  st.tag_syncer_subscription = st.ticker->Subscribe("TagSyncer");
  const std::vector<std::string>& tags = o.host_tags.Items();
  if (!tags.empty()) log::Println("Host tagged as:", RedactURLPasswords("[" + JoinList(tags, " ") + "]"));
  if (links.start_tag_syncer) {
    links.start_tag_syncer(*client, o.host_id, st.tag_syncer_subscription, o.tags_sync_mode, tags);
  } else {
    // Nobody holds it: left registered, it would keep the orderly stop waiting for the ticker.
    st.tag_syncer_subscription->Unsubscribe();
  }
  return client;
}

}  // namespace bp::entry
