#pragma once
// The agent's options: one process-wide variable per option, registered in the option registry
// in three tables (DocumentDB, metrics agent, database agent). Written only on the start-up task
// (registration, parsing, the start-up's own adjustments); working tasks read them afterwards
// without a lock.
#include <chrono>
#include <cstdint>
#include <string>

#include "queries/digest/delimiters_flag.h"
#include "runtime/options/config.h"

namespace bp::entry {

using std::chrono::nanoseconds;

inline constexpr const char* kProgramName = "bp-docdb-metrics";
inline constexpr const char* kProgramVersion = "1.8.438";
inline constexpr const char* kSynopsis = "Brindlepath's DocumentDB metrics agent.\n";
inline constexpr const char* kDefaultConfigFiles = "/etc/brindlepath/bp-docdb-metrics.conf,/etc/brindlepath/global.conf";
inline constexpr const char* kEnvPrefix = "BP";
// A reserved name, so that an agent left unconfigured never talks to a real host.
inline constexpr const char* kDefaultApiUri = "https://api.brindlepath.example/api";

struct AgentOptions {
  // DocumentDB options.
  bool enable_processlist = true;
  options::StringChoose enable_cloudwatch = options::NewStringChoose("auto", {"false", "true"});
  options::StringChoose enable_tablesize = options::NewStringChoose("auto", {"false", "true"});
  options::StringChoose enable_explains = options::NewStringChoose("auto", {"true", "false"});
  nanoseconds long_running_event_threshold{0};
  int64_t update_variables = 15;
  int64_t max_db_conns_threshold = 95;
  bool disable_pileup_detector = true;
  bool send_faults = true;

  // Metrics-agent options.
  std::string credentials_file;
  bool aggr_bin_proto = true;
  int64_t sample_batch_size = 0;
  nanoseconds fault_duration = std::chrono::seconds(15);
  nanoseconds fault_interlude = std::chrono::minutes(2);
  double robust_rate = 1;
  nanoseconds robust_timeout = std::chrono::seconds(5);
  options::StringSlice aggr_uri{{"{RUNDIR}/bp-aggregator/ipc.gob", "127.0.0.1:8034"}};
  std::string binding;
  std::string proxy_uri;
  std::string api_uri = kDefaultApiUri;
  bool override_os_certs = false;
  bool skip_certs = false;
  std::string api_token;
  int64_t query_obfuscation = 0;
  int64_t max_digest_length = 2048;
  std::string log_dir = "/var/log/brindlepath/";
  std::string log_type = "file";
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  std::string lock_dir = "/var/lock/brindlepath";
  std::string pid_dir = "/var/run";
  std::string run_dir = "/var/run/brindlepath";
  nanoseconds event_resend_period = std::chrono::hours(1);
  int64_t max_query_slots = 20000;
  std::string strip_columns_regexp;
  std::string strip_columns_regexp_insert;
  std::string strip_columns_regexp_select;
  std::string strip_columns_regexp_update;
  std::string digest_protect_regexp;
  int64_t top_table_limit = 50;
  int64_t top_schema_limit = 50;
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  bool disable_sampling_text = false;
  std::string security_gateway;
  std::string query_comment_pattern;
  std::string sample_text_whitelist;
  options::StringSlice host_tags;
  std::string tags_sync_mode = "merge";

  // Database-agent options.
  bool license = false;
  bool help_secret = false;
  int64_t log_level = 4;
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  uint64_t host_id = 0;
  bool digest_metrics = true;
  bool digest_hex_in_object_names = true;
  options::StringSlice digest_stopwords;
  int64_t max_sample_slots = 7500;
  digest::delimitersFlag tag_delimiters;
  int64_t max_tag_slots = 1000000;
  options::StringSlice tag_denylist{{"uuid"}};  // "tag-blacklist" is bound to this list too
  options::StringSlice tag_allowlist;
  bool enable_query_tags = true;
  bool dry_run = false;
  double max_avg_digest_rate = 10;
  bool enable_cardinality_metrics = false;
  int64_t max_cardinality_slots = 0;
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int64_t sample_rate_limit = 120;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  std::string query_log;
};

// The process's registry and option variables.
options::Config& ProcessConfig();
AgentOptions& Options();

// Fills the registry's identity (name, version, synopsis, file list, prefix) and calls Init.
void InitIdentity(options::Config& cfg);

// Each appends its table's hidden names, then registers the table in its order.
void RegisterDocDBOptions(options::Config& cfg, AgentOptions& o);
void RegisterMetricAgentOptions(options::Config& cfg, AgentOptions& o);
void RegisterDBAgentOptions(options::Config& cfg, AgentOptions& o);

}  // namespace bp::entry
