#include "agent/entry/config_startup.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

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

// --- How a failed step ends the start-up ---
//
// A step that fails returns an error whose code says how the process ends; an error without one
// of these codes ends it with the log's FATAL line and status 1.
constexpr std::string_view kFatalExit = "startup.fatal-exit:";    // FATAL line with the pid, status N
constexpr std::string_view kStderrExit = "startup.stderr-exit:";  // the text alone on standard error, status N
constexpr std::string_view kSwitchDone = "startup.switch-done";   // status 0: a switch printed its text

Error FatalLine(std::string text) { return Error::New(std::move(text)); }
Error FatalExit(int status, std::string text) {
  return Error::Coded(std::string(kFatalExit) + std::to_string(status), std::move(text));
}
Error StderrExit(int status, std::string text) {
  return Error::Coded(std::string(kStderrExit) + std::to_string(status), std::move(text));
}
Error SwitchDone() { return Error::Coded(std::string(kSwitchDone), ""); }

// The status after `prefix` in `code`, when the code has that prefix.
std::optional<int> StatusAfter(std::string_view code, std::string_view prefix) {
  if (!code.starts_with(prefix)) return std::nullopt;
  int status = 0;
  code.remove_prefix(prefix.size());
  if (std::from_chars(code.data(), code.data() + code.size(), status).ec != std::errc()) return std::nullopt;
  return status;
}

[[noreturn]] void EndStartup(const Error& e) {
  const std::string& code = e.code();
  if (e.has_code() && code == kSwitchDone) {
    ExitProcess(0);
    std::abort();  // only an exit function that returns gets here
  }
  if (std::optional<int> status = StatusAfter(code, kFatalExit)) process::Fatalln(*status, e.message());
  if (std::optional<int> status = StatusAfter(code, kStderrExit)) {
    os::WriteStderr(e.message());
    ExitProcess(*status);
    std::abort();
  }
  log::Fatal(e.message());
}

// What the steps share: the registry and options they read and settle, the links to the parts
// the entry wires, the settings for later stages and the service client once made.
struct Startup {
  options::Config& cfg;
  AgentOptions& o;
  const std::vector<std::string>& args;
  const StartupLinks* links;  // null while only the options are loaded
  StartupSettings& st;
  std::shared_ptr<api::Client> client;
};

using Step = Error (*)(Startup&);

void RunSteps(Startup& s, std::span<const Step> steps) {
  for (Step step : steps) {
    if (Error e = step(s)) EndStartup(e);
  }
}

std::string JoinList(const std::vector<std::string>& v, const char* sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
  return s;
}

void SetLogLevelOption(const AgentOptions& o) {
  log::SetLevel(static_cast<log::LogLevel>(std::clamp<int64_t>(o.log_level, -1, 8)));
}

// --- Loading the options ---

// The DocumentDB table, then the metrics-agent table, then the database-agent table.
Error RegisterOptionTables(Startup& s) {
  InitIdentity(s.cfg);
  RegisterDocDBOptions(s.cfg, s.o);
  // The process random source draws from the operating system, so it needs no seed here.
  if (s.cfg.Name.empty()) throw process::Panic("Config not set");
  RegisterMetricAgentOptions(s.cfg, s.o);
  RegisterDBAgentOptions(s.cfg, s.o);
  return {};
}

Error ParseOptionSources(Startup& s) {
  s.cfg.SetProcessArgs(s.args);
  if (Error e = s.cfg.Parse()) return FatalLine(e.message());
  return {};
}

// "help-secret" and "license" print and end the process.
Error PrintSwitches(Startup& s) {
  if (s.o.help_secret) {
    s.cfg.Usage(true);
    return SwitchDone();
  }
  if (s.o.license) {
    s.cfg.WriteOutput(kLicenseText);
    return SwitchDone();
  }
  return {};
}

Error CheckRequiredOptions(Startup& s) {
  SetLogLevelOption(s.o);
  if (s.o.host_id == 0) return FatalLine("host-id flag required.");
  if (s.o.api_token.empty()) return FatalExit(3, "api-token flag required.");
  if (!api::ValidHeaderValue(s.o.api_token)) return FatalExit(3, "api-token flag holds a control character.");
  return {};
}

constexpr Step kLoadOptions[] = {RegisterOptionTables, ParseOptionSources, PrintSwitches, CheckRequiredOptions};

// --- The rest of the start-up ---

// One processor thread for running tasks: the tasks here block on queues and the network, so
// one processor is all they need, and the agent never takes more than one beside the database.
// The processor is the one the scheduler runs the process on now, not a fixed number, so the
// agents of one machine spread over its processors. A failure only leaves the process free to
// use more; it changes nothing else.
Error UseOneProcessor(Startup&) {
  (void)os::PinToCurrentCpu();
  return {};
}

Error MakeServiceClient(Startup& s) {
  api::SetApiBaseURI(s.o.api_uri);
  s.client = api::Client::NewClient(s.o.api_token);
  if (Error e = transport::NetSetup(s.o.proxy_uri, s.o.override_os_certs, s.o.skip_certs)) {
    return FatalExit(4, "bad proxy: " + RedactURLPasswords(e.message()));
  }
  return {};
}

// The remote configuration ranks below every local source; "dyn-sample-text" stays local.
Error ApplyRemoteConfiguration(Startup& s) {
  if (!s.o.fetch_config) return {};
  api::ReplyOf<api::StringMap> remote = s.client->Agents.GetConfig(s.o.host_id, s.cfg.Name);
  if (remote.err) return FatalExit(7, "failed to get config from the API: " + RedactURLPasswords(remote.err.message()));
  const bool dyn = s.o.dyn_sample_text;
  s.cfg.SetMultipleWithSource(options::kSourceApi, remote.value());
  s.o.dyn_sample_text = dyn;
  return {};
}

// The timed actions of the size tasks get the client and the host ID with the size settings
// the entry gives those tasks, so nothing is handed over here.
Error SettleSampleLengthsAndDryRun(Startup& s) {
  ClampSampleLengths(s.o);
  if (s.o.dry_run) s.client->SetReadOnly(true);
  return {};
}

// The log destination, the log level again (the remote configuration may have changed it) and
// the client's logger.
Error SetUpLogging(Startup& s) {
  const AgentOptions& o = s.o;
  if (o.log_type == "file") {
    std::string dir = o.log_dir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    const std::string path = dir + text::Sprintf("%s_%d.log", s.cfg.Name, o.host_id);
    log::Options lo;
    lo.MaxSize = o.log_max_size * 1000000;
    lo.MaxBackups = static_cast<int>(o.log_max_backups);
    if (Error e = log::UseLogfile(path, lo)) return FatalLine(RedactURLPasswords(e.message()));
  } else if (o.log_type == "syslog") {
    return FatalLine("syslog unsupported");
  } else if (o.log_type != "stderr") {
    return FatalLine("illegal value for --log-type:" + RedactURLPasswords(o.log_type));
  }
  SetLogLevelOption(o);
  s.client->SetLogger(std::make_shared<api::ProcessLogger>());
  return {};
}

// The supervisor already guarantees a single child.
Error TakeInstanceLock(Startup& s) {
  if (IsSupervisorChild()) return {};
  if (process::LockProcess(s.o.lock_dir, text::Sprintf("%s_%d", s.cfg.Name, s.o.host_id))) {
    return StderrExit(5, "another instance appears to be running\n");
  }
  return {};
}

Error CheckTagsSyncMode(Startup& s) {
  if (s.o.tags_sync_mode != "merge" && s.o.tags_sync_mode != "mirror") {
    return FatalLine(text::Sprintf("Illegal value for --tags-sync-mode: %q", RedactURLPasswords(s.o.tags_sync_mode)));
  }
  return {};
}

Error LogStartLine(Startup& s) {
  const AgentOptions& o = s.o;
  log::Print(RedactURLPasswords(text::Sprintf("%s version %s on host %d starting (binding %s), sending to %v and %s",
                                              s.cfg.Name, s.cfg.Version, o.host_id, o.binding, o.aggr_uri.Items(),
                                              o.api_uri)));
  if (s.o.dyn_sample_text) {
    s.o.dyn_sample_text = false;
    log::Println("RT signals unsupported; ignoring dyn-sample-text");
  }
  return {};
}

// From here on an interrupt or terminate request runs the orderly stop.
Error StartGracefulExit(Startup& s) {
  process::GracefulExit g;
  g.program = s.cfg.Name;
  g.version = s.cfg.Version;
  if (s.links->send_shutdown_event) {
    g.send_event = [client = s.client, host = s.o.host_id, send = s.links->send_shutdown_event](const std::string& m) {
      send(*client, host, m);
    };
  }
  g.cleanup = s.links->cleanup;
  process::StartGracefulExit(std::move(g));
  return {};
}

Error ReportConfiguration(Startup& s) {
  if (!s.o.fetch_config || !s.links->report_config) return {};
  if (Error e = s.links->report_config(*s.client, s.o.host_id, s.cfg.Name, s.cfg.CurrentConfig())) {
    log::Warnf("can't report config to API: %s", text::ForLog(e));
  }
  return {};
}

Error StartProfiler(Startup& s) {
  if (!s.o.profiling.empty() && s.links->start_profiler) {
    s.links->start_profiler(*s.client, s.o.host_id, s.cfg.Name, s.o.profiling);
  }
  return {};
}

Error CheckIn(Startup& s) {
  if (s.links->check_in) s.links->check_in(*s.client, s.o.host_id, s.cfg);
  return {};
}

Error ResolveAggregatorAddresses(Startup& s) {
  s.o.aggr_uri.Assign(options::ReplacePathPartSlice(s.o.aggr_uri.Items(), "{RUNDIR}", s.o.run_dir));
  return {};
}

Error SetRobustRunOptions(Startup& s) {
  process::RunOptions& r = s.st.robust;
  r.RateLimit = s.o.robust_rate;
  r.Timeout = s.o.robust_timeout;
  r.RetryDelay = Duration(0);
  r.PrintStack = true;
  r.Logger = [](const std::string& line) { log::Warn(line); };
  return {};
}

Error ReadSampleTextWhitelist(Startup& s) {
  ApplySampleTextWhitelist(s.o.sample_text_whitelist, s.st.sample_text_allow);
  return {};
}

Error NormaliseBinding(Startup& s) {
  if (s.o.binding.empty()) return {};
  if (std::optional<process::Bindings> b = process::NormaliseBindingOption(s.o.binding, false)) {
    if (!b->ns.empty()) return FatalLine("invalid binding namespace " + RedactURLPasswords(s.o.binding));
    s.o.binding = JoinList(b->bind, ",");
  }
  return {};
}

// The digester of query texts and the command digests share the length.
Error SetUpDigests(Startup& s) {
  AgentOptions& o = s.o;
  StartupSettings& st = s.st;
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
  if (Error e = digest::ApplyDigestOptions(st.digest)) return FatalLine(RedactURLPasswords(e.message()));
  // The digest queue's known-ID set is sized from it when the queue is made.
  if (Error e = digest::CheckQuerySlots(o.max_query_slots)) return FatalLine(e.message());
  return {};
}

// "*" keeps whole comments, any other pattern the first match in them.
Error SetUpCommentRules(Startup& s) {
  s.st.comment_only = !s.o.query_comment_pattern.empty();
  if (!s.st.comment_only) return {};
  Result<samples::CommentRule> rule = samples::CommentRule::New(s.o.query_comment_pattern);
  if (!rule.ok()) return FatalLine(RedactURLPasswords(rule.error().message()));
  s.st.comments = *rule;
  return {};
}

// The gateway is used only while sampling and sample text are both enabled.
Error ChooseSampleTextDestination(Startup& s) {
  const AgentOptions& o = s.o;
  if (o.disable_sampling) {
    log::Println("Sampling is disabled: Samples will not be sent to the API");
  } else if (o.disable_sampling_text) {
    log::Println("Sample text is disabled: Samples will have text stripped before they are sent to the API");
  } else if (!o.security_gateway.empty()) {
    // The address may carry a password; the log shows it masked, as the configuration report does.
    log::Println("Sample text will be sent to Security Gateway at", RedactURLPasswords(o.security_gateway));
    s.st.security_gateway = o.security_gateway;
    gateway::SetSgBaseURI(o.security_gateway);
    s.st.gateway = gateway::Client::NewClient("");
  }
  return {};
}

// The sample pattern filter; the explainer's sketches are sized from "max-sample-slots".
Error MakeSampleFilter(Startup& s) {
  Result<samples::PatternFilter> filter =
      samples::PatternFilter::New(s.o.query_whitelist_pattern, s.o.query_blacklist_pattern);
  if (!filter.ok()) return FatalLine(RedactURLPasswords(filter.error().message()));
  s.st.pattern_filter = *filter;
  if (Error e = sketch::ValidateMaxSampleSlots(s.o.max_sample_slots)) return FatalLine(e.message());
  return {};
}

Error ExpandCredentialsFile(Startup& s) {
  if (!s.o.credentials_file.empty()) s.o.credentials_file = ExpandCredentialsPath(s.o.credentials_file, s.o.host_id);
  return {};
}

Error StartProcessTicker(Startup& s) {
  s.st.ticker = Ticker::New(std::chrono::seconds(1), std::chrono::seconds(1));
  return {};
}

// The tag syncer on its subscription "TagSyncer", given the "host-tags" list once.
Error StartTagSyncer(Startup& s) {
  StartupSettings& st = s.st;
  st.tag_syncer_subscription = st.ticker->Subscribe("TagSyncer");
  const std::vector<std::string>& tags = s.o.host_tags.Items();
  if (!tags.empty()) log::Println("Host tagged as:", RedactURLPasswords("[" + JoinList(tags, " ") + "]"));
  if (s.links->start_tag_syncer) {
    s.links->start_tag_syncer(*s.client, s.o.host_id, st.tag_syncer_subscription, s.o.tags_sync_mode, tags);
  } else {
    // Nobody holds it: left registered, it would keep the orderly stop waiting for the ticker.
    st.tag_syncer_subscription->Unsubscribe();
  }
  return {};
}

constexpr Step kStartAgentEnvironment[] = {
    UseOneProcessor,
    MakeServiceClient,
    ApplyRemoteConfiguration,
    SettleSampleLengthsAndDryRun,
    SetUpLogging,
    TakeInstanceLock,
    CheckTagsSyncMode,
    LogStartLine,
    StartGracefulExit,
    ReportConfiguration,
    StartProfiler,
    CheckIn,
    ResolveAggregatorAddresses,
    SetRobustRunOptions,
    ReadSampleTextWhitelist,
    NormaliseBinding,
    SetUpDigests,
    SetUpCommentRules,
    ChooseSampleTextDestination,
    MakeSampleFilter,
    ExpandCredentialsFile,
    StartProcessTicker,
    StartTagSyncer,
};

}  // namespace

void LoadOptions(options::Config& cfg, AgentOptions& o, const std::vector<std::string>& args) {
  Startup s{cfg, o, args, nullptr, Settings(), nullptr};
  RunSteps(s, kLoadOptions);
}

std::shared_ptr<api::Client> ConfigInit(options::Config& cfg, AgentOptions& o, const std::vector<std::string>& args,
                                        const StartupLinks& links) {
  Startup s{cfg, o, args, &links, Settings(), nullptr};
  RunSteps(s, kLoadOptions);
  RunSteps(s, kStartAgentEnvironment);
  return s.client;
}

}  // namespace bp::entry
