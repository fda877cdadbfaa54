#pragma once
// The digest queue between the current-operations survey and the service. It remembers which
// digest IDs it has accepted (an LRU set of IDs), takes each new one into a bounded queue
// without ever making the survey wait, and its own sender task sends the queued records with
// the service's bulk create, on each tick, in batches whose size follows how the service
// answers: 64 at first, doubled after more than two full batches in a row while more than a
// batch is still pending, halved on a failed call; a failed call that leaves more than half
// the queue size pending forgets those IDs and drops them.
//
// Threading: QueueQueryDigest may be called from any number of tasks; the sender is one task;
// Close and String from any task. The known-ID set is guarded by one mutex, held by each
// check-and-offer, by the sender only while it evicts, and by String; the offer inside it never
// waits. The sender holds no lock while it calls the service.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"
#include "queries/sketch/lru.h"
#include "service/api/client.h"
#include "service/api/records.h"

namespace bp::digest {

// The answer of QueueQueryDigest.
enum class QueueStatus : uint8_t {
  kQueued = 1,  // accepted into the queue and remembered
  kKnown = 2,   // already known (and refreshed), or not acceptable (no queue, Id 0, empty Digest)
  kFull = 3,    // the queue is full (or closed): the record is dropped and not remembered
};

inline constexpr const char* kSenderTask = "SendDigestsToAPI";
inline constexpr int kQueueSize = 2000;  // the entry's queue size; no option sets it
inline constexpr int kFirstBatch = 64;
// The most one PUT "/queries" body takes before gzip: a batch whose records take more is sent
// in several requests.
inline constexpr size_t kMaxDigestsBody = size_t{4} << 20;

// The queue's only way out: the service's bulk create of query records.
using BulkCreateFunc = std::function<api::Reply(const std::vector<api::Query>& queries)>;
// Queries.BulkCreate of the client (PUT "/queries").
BulkCreateFunc BulkCreateVia(std::shared_ptr<api::Client> client);

// What the survey sees of the queue.
class QueryDigestQueuer {
 public:
  virtual ~QueryDigestQueuer() = default;
  virtual QueueStatus QueueQueryDigest(api::Query q) = 0;
};

// The most known-ID slots the start-up accepts. The set is allocated whole when the queue is made,
// at about 27 bytes a slot, so this bound keeps it near 27 MB; far larger values would take
// gigabytes before the first digest, or fail the allocation outright.
inline constexpr int64_t kMaxQuerySlots = 1000000;

// Checks a "max-query-slots" value for the known-ID set before anything is made from it: from 1
// to kMaxQuerySlots. The error names the option, the value and the supported range.
Error CheckQuerySlots(int64_t slots);

class DigestQueue : public QueryDigestQueuer {
  struct Key {};

 public:
  struct Config {
    int queue_size = kQueueSize;  // >= 1
    uint32_t lru_capacity = 20000;  // >= 1 ("max-query-slots")
    int64_t obfuscation = 0;        // "query-obfuscation": 2 or more sends empty digest texts
    size_t max_body = kMaxDigestsBody;
  };

  // Only through NewDigestQueue, which starts the sender.
  DigestQueue(Key, Config config, BulkCreateFunc api, std::function<void()> quit);
  // Closes the queue, ends the sender at once if it still runs (without sending) and joins it.
  ~DigestQueue() override;
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  // Never waits. Holds the lock for the whole check-and-offer, so one ID is queued once however
  // many tasks offer it at the same time.
  QueueStatus QueueQueryDigest(api::Query q) override;
  // Closes the queue; nothing may be queued after it. A sender that still runs sends what it
  // holds in one call at its next tick and ends.
  void Close();
  // "queue[<size>]:<queued now> lru[<capacity>]:{<known IDs, most recent first>}".
  std::string String() const;

 private:
  friend std::shared_ptr<DigestQueue> NewDigestQueue(DigestQueue::Config, BulkCreateFunc, Chan<SysTime>&,
                                                     std::function<void()>);
  void send_digests(Chan<SysTime>& ticks);
  bool flush(const std::vector<api::Query>& records) const;
  bool send(const std::vector<api::Query>& records) const;
  void forget(const std::vector<api::Query>& records);

  const BulkCreateFunc api_;
  const int64_t obfuscation_;
  const int queue_size_;
  const size_t max_body_;
  Chan<api::Query> digests_;
  mutable std::mutex dict_mu_;
  sketch::U64Lru dict_;  // guarded by dict_mu_
  const std::function<void()> quit_;
  Done abandon_;  // closed by the destructor: the sender ends without sending
  Task sender_;
};

// Makes the queue and starts its sender task on `ticks` before returning. The sender reports
// "SendDigestsToAPI" in the task status table ("Started", then "OK" or "Error" per call) and on
// every way out runs `quit` (when given) and reports "Exited". It ends when `ticks` closes
// (nothing pending is sent) or at the first tick after Close (everything pending is sent in one
// call). `ticks` must stay valid until the sender has ended: let `quit` own its subscription.
// REQUIRES: config.queue_size >= 1 and config.lru_capacity >= 1 (CheckQuerySlots).
std::shared_ptr<DigestQueue> NewDigestQueue(DigestQueue::Config config, BulkCreateFunc api, Chan<SysTime>& ticks,
                                            std::function<void()> quit);

// QueueQueryDigest of a queue that may not exist yet: kKnown without one.
QueueStatus QueueQueryDigest(DigestQueue* queue, api::Query q);

}  // namespace bp::digest
