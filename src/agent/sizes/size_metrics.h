#pragma once
// Database and collection sizes as gauges. Three tasks form a pipeline: the database list
// (every 5 s), the collection lists of the least recently listed databases (every 5 s, at most
// 20 databases a tick) and the measure task, which runs one "collStats" per second and each
// second reports the largest collections and, once every collection was measured, the largest
// databases. All three end together, for good, when one of them ends: a closed tick queue, a
// command refused for lack of privileges, a listing that is too slow on average, or more than
// 50000 collections without the force flag.
//
// Threading: each task owns its maps; the tasks meet through two queues of capacity 1 and the
// liveness checkpoint, which has its own mutex. The server operations are called from all three
// tasks at once, so they must be thread-safe (the command runner's client pool is).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "agent/sizes/timed_action.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/sample.h"
#include "core/ticker.h"
#include "runtime/process/robustly.h"
#include "service/api/client.h"

namespace bp::sizes {

inline constexpr size_t kDatabasesPerTick = 20;
inline constexpr size_t kCollectionsPerTick = 1;
inline constexpr Duration kExpectedListTime = std::chrono::seconds(2);
inline constexpr size_t kMaxCollections = 50000;
inline constexpr Duration kLivenessWindow = std::chrono::seconds(15);
inline constexpr int kNotAuthorized = 13;

struct Namespace {
  std::string database;
  std::string table;
  friend auto operator<=>(const Namespace&, const Namespace&) = default;
};
// "{db coll}", as the namespace appears in the measure task's warnings.
std::string ToString(const Namespace& ns);

struct TableData {
  double count = 0;
  double size = 0;
  double avgObjSize = 0;
  double storageSize = 0;
  double indexCount = 0;
  double totalIndexSize = 0;
};

// The decoded "collStats" reply; a missing field reads 0.
struct CollectionStatsResponse {
  double Ok = 0;
  double Count = 0;
  double Size = 0;
  double AvgObjSize = 0;
  double StorageSize = 0;
  double IndexCount = 0;  // "nindexes"
  double TotalIndexSize = 0;
};

// The three server operations, replaceable as a whole. Each may be called from any size task.
struct ServerOps {
  std::function<Result<CollectionStatsResponse>(const std::string& db, const std::string& coll)> CollStats;
  std::function<Result<std::vector<std::string>>(const std::string& db)> CollectionNames;  // {"type":"collection"}
  std::function<Result<std::vector<std::string>>()> DatabaseNames;  // authorised databases only
};
// The operations through the process's command runner (DefaultConnector), looked up at each
// call; without a runner each fails with "no database connection".
ServerOps ConnectorOps();

// 13 when the server refused for lack of authorisation; a server error's own code otherwise (0
// when its number is not known from its name); -1 for no error and for errors not from the
// server that do not say "unauthorized".
int getDriverErrCode(const Error& e);

// The time of the last successful "collStats" (the process clock), under its own mutex. Unset
// counts as long ago.
class Liveness {
 public:
  void SetCheckPoint();
  // Fewer than 15 s since the checkpoint.
  bool IsAlive() const;

 private:
  mutable std::mutex mu_;
  std::optional<SysTime> checkpoint_;  // guarded by mu_
};
// The process's checkpoint.
Liveness& DefaultLiveness();

// The metric-name component of a database or collection name: scrubbed after trimming blanks,
// digits digested when `digest_numbers`; an empty result becomes "_".
std::string ObjectNameToMetricComponent(const std::string& name, bool digest_numbers);

// Excluded names (compared trimmed and lower-cased): "", admin, config, local, system.
bool ExcludedDatabase(const std::string& name);
// A collection whose lower-case name is longer than 6 and starts with "system.".
bool ExcludedCollection(const std::string& name);

struct TableWork {
  int64_t updated = 0;  // the measure task's tick when last measured; 0: never
  TableData data;
};
// Every known collection, in (database, collection) byte order.
using TableMap = std::map<Namespace, TableWork>;

struct ReportLimits {
  int64_t top_table_limit = 50;
  int64_t top_schema_limit = 50;
  bool digest_metrics = true;
};

// Adds the points of the top collections (and, when every collection of `tables` was measured,
// of the top databases) to `out`. Returns the number of collection entries reported.
size_t AddSizeReport(const TableMap& tables, const ReportLimits& limits, Sample* out);

// What the three tasks need besides their queues.
struct SizeSettings {
  uint64_t host_id = 0;
  ReportLimits limits;
  bool force = false;  // "enable-tablesize" is "true": no limit on the number of collections
  std::shared_ptr<api::Client> client;  // for the "Size Metrics Aborted" event; null: none sent
  ServerOps ops;                        // empty members: ConnectorOps()
  Liveness* liveness = nullptr;         // null: DefaultLiveness()
  const MonoClock* clock = nullptr;     // of the listing timers; null: the steady clock
  events::CreateFunc event_client;      // events when `client` is null (tests)
};

using DatabaseSet = std::set<std::string>;
using NamespaceSet = std::set<Namespace>;

// The task bodies, each returning when it ends. The caller closes what links them.
void genDatabaseList(Chan<SysTime>& ticks, Chan<DatabaseSet>& out, const SizeSettings& s);
void genTableList(Chan<SysTime>& ticks, Chan<DatabaseSet>& in, Chan<NamespaceSet>& out, const SizeSettings& s);
void genTableData(Chan<SysTime>& ticks, Chan<NamespaceSet>& in, Chan<Sample>& samples, const SizeSettings& s);

// Subscribes "genDatabaseList" on `databases`, "genTableList" on `tables` and "genTableData" on
// `process`, and starts the three tasks, each under the restart-on-panic runner with `robust`
// and a check-in handle named after its subscription. When any task ends, it unsubscribes and
// closes all three subscriptions and both linking queues, so the other two end as well.
// Returns the three threads (the entry detaches them; tests join them).
std::vector<Task> GetTableData(Chan<Sample>& samples, const std::shared_ptr<Ticker>& databases,
                                      const std::shared_ptr<Ticker>& tables, const std::shared_ptr<Ticker>& process,
                                      SizeSettings settings, process::RunOptions robust = {});

}  // namespace bp::sizes
