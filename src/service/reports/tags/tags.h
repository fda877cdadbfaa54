#pragma once
// The host tag syncer: named sources inside the agent report tags; every 60 ticks the syncer
// merges what each source last reported, cleans names and values, and sends the result to the
// service when it differs from what it sent last. "mirror" mode asks the service to drop every
// other tag of the host ("*" removals); any other mode merges (no removals).
//
// Threading: the syncer's mutex guards the registered sources and their latest tags; source
// readers take it to store a payload, the sync task to read them. The service call runs
// outside it. The last payload sent belongs to the sync task alone.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "core/chan.h"
#include "core/md5.h"
#include "core/ticker.h"
#include "service/api/client.h"
#include "service/api/records.h"

namespace bp::tags {

// What the syncer sends through: ModifyTags of the service's hosts.
using ModifyFunc = std::function<api::Reply(uint64_t host_id, const api::TagsPayload& payload)>;
ModifyFunc ModifyVia(std::shared_ptr<api::Client> client);

// Every character outside A-Z a-z 0-9 and . , : _ # - becomes one "_" (a multi-byte UTF-8
// character, or a byte that is not valid UTF-8, counts as one character).
std::string CleanText(const std::string& s);
// Cleans every key and value, drops tags whose key is empty, keeps the greatest value (in byte
// order) per key; the result is sorted by key. Works in place: a host may carry hundreds of
// thousands of tags, and a second structure per tag would double what they cost.
std::vector<api::Tag> CleanTags(std::vector<api::Tag> tags);

class Syncer {
  struct Key {};

 public:
  // Sets the subscription to every 60th tick and starts the sync task, which unsubscribes and
  // ends when the subscription's queue closes. `sync_mode` is the "tags-sync-mode" value.
  static std::shared_ptr<Syncer> NewSyncer(uint64_t host_id, std::shared_ptr<Subscriber> subscriber,
                                           ModifyFunc modify, std::string sync_mode);

  Syncer(Key, uint64_t host_id, std::shared_ptr<Subscriber> subscriber, ModifyFunc modify, std::string sync_mode);
  // Ends the sync task (its subscription is closed) and every source reader (their channels are
  // closed), and waits for them.
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Registers a source and starts its reader; the caller sends payloads (only the additions
  // count) and closes the channel when it has no more. A name registered before is fatal
  // (exit status 1).
  std::shared_ptr<Chan<api::TagsPayload>> AddSource(const std::string& name);

  // One pass of the sync task, as on a delivered tick (tests drive it directly).
  void SyncOnce();
  // The registered sources, each with whether its channel is still open (tests).
  std::map<std::string, bool> Sources() const;
  bool mirror() const { return mirror_; }

 private:
  void read_source(const std::string& name, std::shared_ptr<Chan<api::TagsPayload>> ch);
  void run();

  const uint64_t host_id_;
  const std::shared_ptr<Subscriber> sub_;
  const ModifyFunc modify_;
  const bool mirror_;

  mutable std::mutex mu_;
  std::map<std::string, bool> sources_;               // guarded by mu_: true while open
  std::map<std::string, std::vector<api::Tag>> latest_;    // guarded by mu_: cleaned additions
  std::vector<std::shared_ptr<Chan<api::TagsPayload>>> channels_;  // guarded by mu_
  std::vector<Task> readers_;                  // guarded by mu_

  // The sync task's own: a digest of the additions last sent (nothing sent counts as an empty
  // list), so that a host's tags are not held twice for the comparison.
  Md5Digest last_sent_;
  Task task_;
};

}  // namespace bp::tags
