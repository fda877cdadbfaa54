/*
 * Holds the process's option registry and option values, and ties the two together. InitIdentity
 * names the program, then three tables bind option names to fields of AgentOptions by address.
 * Parsing, and later the remote configuration, write through those addresses, so the values object
 * must stay in place as long as the registry is in use. The start-up runs the identity first, then
 * the DocumentDB, metrics-agent and database-agent tables, and parses only after that. Many values
 * are checked or adjusted by later start-up steps, so a field may not hold its final value right
 * after parsing.
 */
#include "agent/entry/options.h"

#include "core/text/gotext.h"

namespace bp::entry {

options::Config& ProcessConfig() {
  static options::Config* cfg = new options::Config();  // never destroyed: tasks may read options up to _exit
  return *cfg;
}

// Never destroyed either: the registry keeps pointers into this object, and detached tasks may
// still read it during exit.
AgentOptions& Options() {
  static AgentOptions* o = new AgentOptions();
  return *o;
}

// Has to run before the option tables: the metrics-agent table builds a help text from cfg.Name,
// and the start-up panics when the name is empty.
void InitIdentity(options::Config& cfg) {
  cfg.Name = kProgramName;
  cfg.Version = kProgramVersion;
  cfg.Synopsis = kSynopsis;
  cfg.ConfigFile = kDefaultConfigFiles;
  cfg.EnvPrefix = kEnvPrefix;
  cfg.ParameterStorePrefix = "";
  cfg.Init();
}

void RegisterDocDBOptions(options::Config& cfg, AgentOptions& o) {
  // These names must match the ones given to Add below; they are listed before the options
  // themselves are added.
  cfg.AppendHidden({"disable-pileup-detector", "send-faults"});
  cfg.Add(&o.enable_processlist, "enable-processlist", "Enable polling processlist");
  // This option and enable-explains are compared with the text "false" when features are
  // registered, so they can hold more than on and off; enable-processlist is a plain switch.
  cfg.Add(&o.enable_cloudwatch, "enable-cloudwatch", "Enable AWS CloudWatch metrics");
  cfg.Add(&o.enable_tablesize, "enable-tablesize", "Enable polling for table and index sizes");
  cfg.Add(&o.enable_explains, "enable-explains", "Enable explain() of sample queries");
  cfg.Add(&o.long_running_event_threshold, "long-running-event-threshold",
          "The threshold time for triggering events on long running queries. Defaults to 0 which means disabled");
  cfg.Add(&o.update_variables, "update-variables", "How frequently to capture update variables in seconds.");
  cfg.Add(&o.max_db_conns_threshold, "max-db-conns-threshold",
          "Percent threshold for db connections event detector. Defaults to 95");
  cfg.Add(&o.disable_pileup_detector, "disable-pileup-detector", "Disable pile-up fault detector");
  cfg.Add(&o.send_faults, "send-faults", "Send events to the API when we detect a new fault.");
}

namespace {

// The capture agent's name: the first "metrics" of ours replaced by "query".
std::string QueryAgentName(const std::string& name) {
  std::string s = name;
  size_t p = s.find("metrics");
  // 7 is the length of "metrics". "a-metrics" becomes "a-query", and "metrics-metrics" becomes
  // "query-metrics" because only the first match is replaced. A name without the word is returned
  // unchanged; the test is needed because replace throws on npos.
  if (p != std::string::npos) s.replace(p, 7, "query");
  return s;
}

}  // namespace

// Needs cfg.Name to be set already, for the help text of "binding".
void RegisterMetricAgentOptions(options::Config& cfg, AgentOptions& o) {
  cfg.AppendHidden({"robust-rate", "robust-timeout", "fetch-config", "profiling", "pid-dir", "override-os-certs",
                    "skip-certs", "sample-batch-size", "strip-columns-regexp", "strip-columns-regexp-insert",
                    "strip-columns-regexp-select", "strip-columns-regexp-update", "security-gateway", "dry-run"});
  // The path keeps its placeholders after parsing; ExpandCredentialsFile fills them in later, once
  // the host ID is known.
  cfg.Add(&o.credentials_file, "credentials-file",
          "JSON DB credentials file. If present, agent will use it instead of API. Supported placeholders: %h host "
          "number, %t host type");
  cfg.Add(&o.aggr_bin_proto, "aggr-bin-proto", "Use the binary protocol when sending to bp-aggregator");
  cfg.Add(&o.sample_batch_size, "sample-batch-size", "DEPRECATED");
  cfg.Add(&o.fault_duration, "fault-duration", "How long to gather extra data when there is a fault");
  cfg.Add(&o.fault_interlude, "fault-interlude", "How long after a fault before triggering another");
  // SetRobustRunOptions copies this rate and the timeout below into the settings of the restart
  // runner, after the remote configuration has been applied.
  cfg.Add(&o.robust_rate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(&o.robust_timeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  // A list, whose items may contain "{RUNDIR}". It is replaced by run-dir only after all sources
  // are applied, so it does not matter which of the two options is read first.
  cfg.Add(&o.aggr_uri, "aggr-uri", "The URI of the Brindlepath bp-aggregator agent");
  // The value is normalised later into a comma-separated list, and a binding that names a
  // namespace ends the start-up.
  cfg.Add(&o.binding, "binding", "The bindings given to " + QueryAgentName(cfg.Name) + " for this host");
  // The proxy, API address, certificate switches and token are used to make the service client
  // before the remote configuration is fetched, so they must come from a local source to affect
  // that client.
  cfg.Add(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(&o.api_uri, "api-uri", "The URI of the Brindlepath API");
  cfg.Add(&o.override_os_certs, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&o.skip_certs, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that certificate");
  // Loading ends the process with status 3 when the token is empty or cannot be sent as a header
  // value.
  cfg.Add(&o.api_token, "api-token", "The token to use for API communications");
  cfg.MarkSensitive("api-token");
  cfg.Add(&o.query_obfuscation, "query-obfuscation", text::Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  // SetUpDigests turns any value outside 1 to 65000 into 65000: -1 ends as 65000, while 2000 stays
  // 2000.
  cfg.Add(&o.max_digest_length, "max-digest-length", "Max length of query text to be digested (-1=infinite)");
  // A missing final slash is added later, and the file is named after the program and the host:
  // "/var/log" with host 42 gives "/var/log/", the program name and "_42.log".
  cfg.Add(&o.log_dir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  // Only "file" and "stderr" get past SetUpLogging; "syslog" or another value ends the start-up.
  cfg.Add(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  // Multiplied by 1000000 when the log is opened, so 100 becomes 100000000.
  cfg.Add(&o.log_max_size, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(&o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(&o.profiling, "profiling",
          "Profile this process with the built-in profiler and send the profiles: <type>/<interval>, where type is "
          "cpu, heap, block, mutex, goroutine or threadcreate (e.g. cpu/30s)");
  // Gates both directions. A failed fetch ends the process with status 7, while a failed report
  // only logs a warning.
  cfg.Add(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&o.run_dir, "run-dir", "Base run directory for Brindlepath's agents");
  cfg.Add(&o.event_resend_period, "event-resend-period", "Duration to wait between resending common events");
  // Checked by SetUpDigests, which ends the start-up on a value it cannot accept.
  cfg.Add(&o.max_query_slots, "max-query-slots", "Max number of families to simultaneously track");
  cfg.Add(&o.strip_columns_regexp, "strip-columns-regexp",
          "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp");
  cfg.Add(&o.strip_columns_regexp_insert, "strip-columns-regexp-insert",
          "When digesting, strip columns from INSERT when query matches regexp");
  cfg.Add(&o.strip_columns_regexp_select, "strip-columns-regexp-select",
          "When digesting, strip columns from SELECT when query matches regexp");
  cfg.Add(&o.strip_columns_regexp_update, "strip-columns-regexp-update",
          "When digesting, strip columns from UPDATE when query matches regexp");
  cfg.Add(&o.digest_protect_regexp, "digest-protect-regexp", "When digesting, protect literals that match the regexp");
  cfg.Add(&o.top_table_limit, "top-table-limit", "Top-N limit for table/collection/column/index size metrics");
  cfg.Add(&o.top_schema_limit, "top-schema-limit", "Top-N limit for database/schema/keyspace size metrics");
  cfg.Add(&o.disable_sampling, "disable-sampling", "Do not send samples of queries to Brindlepath when sent");
  // The remote configuration cannot change this: its local value is saved and put back around that
  // step. LogStartLine then switches it off.
  cfg.Add(&o.dyn_sample_text, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(&o.query_whitelist_pattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified defaults to all "
          "queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(&o.query_blacklist_pattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
          "queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(&o.disable_sampling_text, "disable-sampling-text", "Disable sending query text with samples");
  cfg.Add(&o.security_gateway, "security-gateway", "Security Gateway URI");
  cfg.Add(&o.query_comment_pattern, "query-comment-pattern",
          "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp describing desired "
          "part of comment.");
  cfg.Add(&o.sample_text_whitelist, "sample-text-whitelist",
          "A comma-separated list of query IDs to allow sample text for. Only applied if disable-sampling-text is "
          "set.");
  cfg.Add(&o.host_tags, "host-tags", "A comma-separated list of tags to be applied to the host.");
  // Another word ends the start-up, before the tag syncer is started with this mode.
  cfg.Add(&o.tags_sync_mode, "tags-sync-mode",
          "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force the exact provided set.");
}

void RegisterDBAgentOptions(options::Config& cfg, AgentOptions& o) {
  cfg.AppendHidden({"license", "help-secret", "disable-tagging", "disable-db-metrics", "disable-user-metrics",
                    "disable-caller-metrics", "digest-stopwords", "enable-cardinality-metrics",
                    "max-cardinality-slots", "dry-run", "tag-blacklist"});
  // This switch and help-secret are handled before the required options are checked, so they work
  // without a host ID or token. With both set, only help-secret prints.
  cfg.Add(&o.license, "license", "Print the usage terms of this program");
  cfg.Add(&o.help_secret, "help-secret", "Print all configuration options");
  // Clamped to -1 through 8 when applied, so 12 acts as 8. It is applied once after loading and
  // again after the remote configuration.
  cfg.Add(&o.log_level, "log-level", text::Sprintf("Logging level (%s, %s, ... %s)", "DISABLED", "FATAL", "DEBUG"));
  cfg.Add(&o.disable_tagging, "disable-tagging", "Disable query comment tagging feature");
  // The three switches below are also turned on by SetUpDigests when the tag deny list holds "db",
  // "user" or "origin" respectively.
  cfg.Add(&o.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(&o.disable_user_metrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(&o.disable_caller_metrics, "disable-caller-metrics", "Disable per-host metrics for queries");
  // Zero counts as not given and ends the start-up.
  cfg.Add(&o.host_id, "host-id", "Perform work related to this host ID");
  cfg.Add(&o.digest_metrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Add(&o.digest_hex_in_object_names, "digest-hex-in-object-names",
          "Digest hex values in object names (disabling only supported in SQL dbs)");
  cfg.Add(&o.digest_stopwords, "digest-stopwords", "List of comma separated words that trigger digest truncation");
  cfg.Add(&o.max_sample_slots, "max-sample-slots", "Max number of families to simultaneously keep sample data for");
  cfg.Add(&o.tag_delimiters, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  cfg.Add(&o.max_tag_slots, "max-tag-slots", "Max number of query tags to remember in order to avoid sending duplicates");
  cfg.Add(&o.tag_denylist, "tag-denylist", "List of comma separated tags to be ignored");
  // The second name is bound to the same field, so code that reads the deny list needs to look
  // only at tag_denylist.
  cfg.Add(&o.tag_denylist, "tag-blacklist", "DEPRECATED");
  cfg.Add(&o.tag_allowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  cfg.Add(&o.enable_query_tags, "enable-query-tags", "Enable collecting and sending query tags to the API");
  // Takes effect after the remote configuration is applied, so that source can turn it on too.
  cfg.Add(&o.dry_run, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(&o.max_avg_digest_rate, "max-avg-digest-rate", "Maximum number of digests to send on average");
  cfg.Add(&o.enable_cardinality_metrics, "enable-cardinality-metrics", "DEPRECATED");
  cfg.Add(&o.max_cardinality_slots, "max-cardinality-slots", "DEPRECATED");
  cfg.Add(&o.sample_interval, "sample-interval", "Number of seconds between mandatory sampling (per family)");
  cfg.Add(&o.sample_min_family_time, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling");
  cfg.Add(&o.sample_rate_limit, "sample-rate-limit", "Minimum seconds between samples");
  // Both sample lengths pass through ClampSampleLengths after the remote configuration, so read
  // them only after that step.
  cfg.Add(&o.max_sample_length, "max-sample-length", "Max length [truncation] for queries to be sampled");
  cfg.Add(&o.max_important_sample_length, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled");
  cfg.Add(&o.query_log, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");
}

}  // namespace bp::entry
