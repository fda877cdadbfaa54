#include "queries/digest/digest_queue.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "core/text/gotext.h"
#include "core/task.h"
#include "core/text/outside_text.h"
#include "runtime/log/log.h"
#include "service/reports/checkin/checkin.h"

namespace bp::digest {

namespace {

// Runs a function on every way out of a scope, also when unwinding.
class OnExit {
 public:
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> fn_;
};

constexpr size_t kLoggedIDs = 6;

}  // namespace

BulkCreateFunc BulkCreateVia(std::shared_ptr<api::Client> client) {
  return [client](const std::vector<api::Query>& queries) { return client->Queries.BulkCreate(queries); };
}

Error CheckQuerySlots(int64_t slots) {
  if (slots >= 1 && slots <= kMaxQuerySlots) return {};
  return Error::New("invalid max-query-slots " + std::to_string(slots) + ": the known-digest set supports 1 to " +
                    std::to_string(kMaxQuerySlots) + " slots");
}

DigestQueue::DigestQueue(Key, Config config, BulkCreateFunc api, std::function<void()> quit)
    : api_(std::move(api)),
      obfuscation_(config.obfuscation),
      queue_size_(config.queue_size),
      max_body_(config.max_body),
      digests_(static_cast<size_t>(std::max(config.queue_size, 0))),
      dict_(config.lru_capacity),
      quit_(std::move(quit)) {}

DigestQueue::~DigestQueue() {
  digests_.close();
  abandon_.close();
  if (sender_.joinable()) sender_.join();
}

QueueStatus DigestQueue::QueueQueryDigest(api::Query q) {
  if (q.Id == 0 || q.Digest.empty()) return QueueStatus::kKnown;
  std::lock_guard lk(dict_mu_);
  if (dict_.Refresh(q.Id)) return QueueStatus::kKnown;
  const uint64_t id = q.Id;
  // A closed queue drops the record like a full one: it was not taken, so it is not remembered.
  if (digests_.try_send(std::move(q)) != SendStatus::kOk) return QueueStatus::kFull;
  dict_.Push(id);
  return QueueStatus::kQueued;
}

void DigestQueue::Close() { digests_.close(); }

std::string DigestQueue::String() const {
  std::lock_guard lk(dict_mu_);
  return text::Sprintf("queue[%d]:%d lru[%d]:{%s}", queue_size_, digests_.size(), dict_.Cap(), dict_.String());
}

bool DigestQueue::flush(const std::vector<api::Query>& records) const {
  if (records.empty()) return true;
  // Records go in requests whose bodies stay within the limit, in order; the first request that
  // fails fails the whole flush, which leaves every record of it pending, the ones already sent
  // too, as a failed single request would.
  std::vector<api::Query> part;
  size_t body = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    Result<std::string> one = api::Encode(records[i]);
    const size_t size = one.ok() ? one->size() : 0;  // an encoding error fails its request anyway
    if (!part.empty() && body + 1 + size > max_body_) {
      if (!send(part)) return false;
      part.clear();
    }
    body = part.empty() ? 3 + size : body + 1 + size;  // "[", "]" and the line feed; "," between
    part.push_back(records[i]);
  }
  return send(part);
}

bool DigestQueue::send(const std::vector<api::Query>& records) const {
  if (log::Enabled(log::kDebug)) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < records.size() && i < kLoggedIDs; ++i) ids.push_back(text::Sprintf("%016x", records[i].Id));
    if (records.size() > kLoggedIDs) ids.push_back(text::Sprintf("...(%d more)", records.size() - kLoggedIDs));
    log::Debugf("-> QueryAPI: %v", ids);
  }
  api::Reply r = api_(records);
  if (r.err) {
    log::Warnf("error sending %d digests to the API: %v", records.size(), text::ForLog(r.err));
    return false;
  }
  log::Debugf("Sent %d Digests to the API without error", records.size());
  return true;
}

void DigestQueue::forget(const std::vector<api::Query>& records) {
  std::lock_guard lk(dict_mu_);
  for (const api::Query& q : records) dict_.Evict(q.Id);
}

void DigestQueue::send_digests(Chan<SysTime>& ticks) {
  checkin::Update(kSenderTask, checkin::kStarted, "");
  OnExit on_exit([this] {
    if (quit_) quit_();
    checkin::Update(kSenderTask, checkin::kExited, "");
  });

  const size_t room = static_cast<size_t>(queue_size_);
  std::vector<api::Query> pending;  // arrival order; never holds more than `room`
  pending.reserve(room);
  size_t batch = kFirstBatch;
  int full_batches = 0;  // consecutive full batches sent

  for (;;) {
    std::optional<SysTime> tick;
    if (Select({RecvCase(ticks, tick), DoneCase(abandon_)}) != 0 || !tick) return;

    while (pending.size() < room) {
      RecvResult<api::Query> r = digests_.try_recv();
      if (r.status == RecvStatus::kEmpty) break;
      if (r.status == RecvStatus::kClosed) {
        flush(pending);  // the last call; its outcome changes nothing
        return;
      }
      if (obfuscation_ >= 2) r.value->Digest.clear();
      pending.push_back(std::move(*r.value));
    }
    if (pending.empty()) continue;

    const size_t n = std::min(batch, pending.size());
    if (flush(std::vector<api::Query>(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(n)))) {
      checkin::Update(kSenderTask, checkin::kOK, "");
      pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(n));
      if (n == batch) {
        ++full_batches;
        if (full_batches > 2 && batch < pending.size()) {
          batch *= 2;
          full_batches = 0;
        }
      } else {
        full_batches = 0;
      }
    } else {
      checkin::Update(kSenderTask, checkin::kError, "");
      if (batch > 1) batch /= 2;
      if (pending.size() > room / 2) {
        forget(pending);
        pending.clear();
      }
      full_batches = 0;
    }
  }
}

std::shared_ptr<DigestQueue> NewDigestQueue(DigestQueue::Config config, BulkCreateFunc api, Chan<SysTime>& ticks,
                                            std::function<void()> quit) {
  auto q = std::make_shared<DigestQueue>(DigestQueue::Key{}, config, std::move(api), std::move(quit));
  q->sender_ = StartTask("SendDigestsToAPI", [raw = q.get(), &ticks] { raw->send_digests(ticks); });
  return q;
}

QueueStatus QueueQueryDigest(DigestQueue* queue, api::Query q) {
  if (queue == nullptr) return QueueStatus::kKnown;
  return queue->QueueQueryDigest(std::move(q));
}

}  // namespace bp::digest
