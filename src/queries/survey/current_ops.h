#pragma once
// The current-operations survey: once per tick it asks the server for its operations in
// progress ("currentOp" on admin, once for each of 23 operation types) and turns the answer into
// one sample of "mongo.processlist." gauges (by client host, user, query digest, operation type
// and lock mode), a digest record for every active operation whose command can be normalised
// (offered to the digest queue without waiting), and one "Long Running Query" event per
// connection whose operation runs over the threshold.
//
// Threading: the survey is one task. It shares the command runner with other tasks (the runner
// is thread-safe), waits for room on the samples and events queues, and never waits on the
// digest offer. The set of connections already reported and each tick's counts are its own.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mongo/connector.h"
#include "core/chan.h"
#include "core/error.h"
#include "core/sample.h"
#include "core/ticker.h"
#include "platform/mongo/value.h"
#include "service/reports/checkin/checkin.h"
#include "service/reports/features/features.h"
#include "service/api/records.h"

namespace bp::survey {

// The task's status-handle name, which is also its ticker subscription's name.
inline constexpr std::string_view kTaskName = "getProcesslist";

// The operation types asked for, in this order, each as {currentOp: 1, op: <type>}.
extern const std::array<std::string_view, 23> kOpTypes;

struct PlUsers {
  std::string User;
  std::string Db;
};

// Lock mode text per resource ("r", "R", "w", "W"; the server's own spelling of each key).
struct PlLocksData {
  std::string Global, MMAPV1Journal, Database, Collection, Metadata, OpLog;
};

struct LockCountData {
  int64_t SmallR = 0, BigR = 0, SmallW = 0, BigW = 0;
  int64_t Sum() const;
};

struct LockStatsMetrics {
  LockCountData AcquireCount, AcquireWaitCount, DeadlockCount, TimeAcquiringMicros;
};

struct PlLockStatsData {
  LockStatsMetrics Global, MMAPV1Journal, Database, Collection, Metadata, OpLog, Mutex, ParallelBatchWriterMode,
      ReplicationStateTransition;
  // Microseconds spent acquiring locks, over all nine resources.
  int64_t LockTimeSum() const;
};

// One operation of a "currentOp" reply. Query and Command are views of the reply's bytes, which they
// keep alive; they are set on every decoded operation (an absent one is an empty document).
struct InProgressData {
  bool Active = false;
  int64_t ConnectionID = 0;
  int64_t SecsRunning = 0;
  int64_t MicroSecsRunning = 0;
  std::string Op;
  std::string Ns;
  std::optional<mongo::Value> Query;
  std::optional<mongo::Value> Command;
  std::string PlanSummary;
  PlLocksData Locks;
  bool WaitingForLock = false;
  std::string Client;
  std::vector<PlUsers> EffectiveUsers;
  // Microseconds spent acquiring locks (PlLockStatsData::LockTimeSum of its "lockStats"): all a
  // tick needs of them, so a reply's operations take little more room than the reply.
  int64_t LockTimeMicros = 0;

  // The running time, counted once: servers report the same duration in both fields, so this is
  // max(SecsRunning x 1e6, MicroSecsRunning) microseconds (saturating, never negative).
  int64_t RunningMicros() const;
};

struct ProcessList {
  int64_t Ok = 0;
  std::vector<InProgressData> InProg;
};

// Decodes one reply. Numbers are read leniently (int32, int64 or double); a field of another
// kind is an error "cannot decode <kind> into <type> (field <key>)". The result points into
// `reply`, which must outlive it.
Result<ProcessList> DecodeProcessList(const mongo::Value& reply);

// The digest text of an active operation, or "" when it gets none: its namespace must be
// "<db>.<collection>"; a legacy query is digested as a find on that collection, a "remove" as
// {delete: collection} with the elements of its "q" document, anything else as its command.
std::string OperationDigest(const InProgressData& op);

// The counters of one key of one family for one tick.
struct familyData {
  int64_t count = 0, active = 0, unknown = 0, blocked = 0, collscan = 0, timeUs = 0, lockTimeUs = 0;
};
// Family name -> metric-name key -> counters.
using aggregationsData = std::map<std::string, std::map<std::string, familyData>, std::less<>>;

// Counts `op` under `key` of `family`. The key is made a metric-name component first; an empty
// key, or one that is empty once scrubbed (the host "[" of "[::1]:port"), adds nothing.
void addProcess(aggregationsData& agg, std::string_view family, bool unknown, std::string_view key,
                const InProgressData& op);

// The family gauges: prefix + F + "." + K + {".count", ".time_us", ".lock_time_us", ".blocked",
// ".no_index.tput"} (and ".active", ".unknown" for "callers"), and their sums over the keys as
// "mongo.totals.processlist." + F + suffix. A family with no key writes nothing.
void addCurrentOpMetrics(std::map<std::string, Specimen, std::less<>>& points, const aggregationsData& agg,
                         std::string_view prefix);

// The digest queue's offer (QueueQueryDigest): takes a record, never waits; its answer is not
// used here.
using DigestOffer = std::function<int(const api::Query&)>;

struct SurveyOptions {
  uint64_t host_id = 0;
  // 0 (or below): no long-running events.
  std::chrono::nanoseconds long_running_threshold{0};
  // Connection metadata: the entry passes it off, and it changes nothing here.
  bool connection_metadata = false;
};

// The survey loop: one survey per tick until `ticks` is closed, or until the server refuses
// "currentOp" (no privileges, or a server without the command). `events` may be null (no
// events); `offer` may be empty (no digests offered). A tick's digests, events and sample go out
// only once all its replies are in: a refusal part-way through gives out nothing of that tick.
// Sets `status` Ok after each tick that produced a sample, Error after each failed command and
// after a tick without any operation, and Warn when the server does not know the command.
void getProcesslistMockable(Chan<Sample>& samples, Chan<SysTime>& ticks, const DigestOffer& offer,
                            Chan<api::Event>* events, checkin::State& status, const SurveyOptions& options,
                            mongo::CommandRunner& runner);

// What the task needs from the entry.
struct ProcesslistTask {
  Ticker* ticker = nullptr;                    // the process-wide ticker
  checkin::Table* table = nullptr;             // the task status table (checkin::Default())
  features::Feature feature;                   // "DB Processlist", mirrors the task's handle
  Chan<Sample>* samples = nullptr;             // the metric samples queue (outSamples)
  Chan<api::Event>* events = nullptr;               // the events queue; may be null
  DigestOffer offer;                           // QueueQueryDigest of the digest queue
  std::shared_ptr<mongo::CommandRunner> runner;  // DefaultConnector()
  SurveyOptions options;
};

// The task "getProcesslist": opens its status handle, lets the feature mirror it, subscribes to
// the ticker under the handle's name, runs the survey, and on every way out drops the
// subscription and marks the handle exited. Returns when the ticks end or the server refused.
void RunProcesslistTask(const ProcesslistTask& task);

}  // namespace bp::survey
