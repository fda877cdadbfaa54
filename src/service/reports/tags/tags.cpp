/*
 * Gathers tag lists from named sources, merges them into one clean sorted set and sends it to the
 * service when it differs from the set last tried. Each source has a channel and a reader task
 * that stores its newest list in latest_; a separate task merges those lists on every tick. mu_
 * guards the source tables shared by these tasks and is released before the service call. The
 * destructor stops the merging task first, then the readers.
 */
#include "service/reports/tags/tags.h"

#include <algorithm>
#include <utility>

#include "core/task.h"
#include "core/text/gotext.h"
#include "core/text/outside_text.h"
#include "runtime/log/log.h"

namespace bp::tags {

namespace {

bool Allowed(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == ',' ||
         c == ':' || c == '_' || c == '#' || c == '-';
}

// The length of the valid UTF-8 sequence at s[i], or 1 for a byte that does not start one.
size_t RuneLength(const std::string& s, size_t i) {
  // Returning 1 for malformed input means CleanText always advances. The bytes C3 A9 give 2, while
  // C3 alone at the end of the string gives 1.
  const auto c0 = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c0 < 0x80) return 1;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
  } else {
    return 1;
  }
  // Must precede the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  if ((c0 == 0xE0 && c1 < 0xA0) || (c0 == 0xED && c1 > 0x9F) || (c0 == 0xF0 && c1 < 0x90) ||
      (c0 == 0xF4 && c1 > 0x8F)) {
    return 1;  // overlong, surrogate or beyond U+10FFFF
  }
  return n;
}

std::string TagList(const std::vector<api::Tag>& tags) {
  // Two brackets, plus two braces, an inner space and a separator for each tag, as in [{a 1} {b
  // 2}].
  size_t size = 2;
  for (const auto& t : tags) size += t.Key.size() + t.Value.size() + 4;
  std::string s;
  s.reserve(size);
  s += '[';
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) s += ' ';
    s += '{' + tags[i].Key + ' ' + tags[i].Value + '}';
  }
  return s + ']';
}

// Cleaned keys and values hold no NUL, so it separates them unambiguously.
Md5Digest Fingerprint(const std::vector<api::Tag>& tags) {
  size_t size = 0;
  for (const auto& t : tags) size += t.Key.size() + t.Value.size() + 2;
  std::string text;
  text.reserve(size);
  for (const auto& t : tags) {
    text += t.Key;
    text += '\0';
    text += t.Value;
    text += '\0';
  }
  return Md5(text);
}

}  // namespace

// A whole multi-byte character becomes a single underscore: "a b/é" turns into "a_b__".
std::string CleanText(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (Allowed(c)) {
      out += static_cast<char>(c);
      ++i;
    } else {
      out += '_';
      i += RuneLength(s, i);
    }
  }
  return out;
}

// Cleaning comes before sorting because different raw keys can become one: "a b" and "a/b" both
// end as "a_b". With values "dev" and "prod" for one key, "prod" is kept. Tags with an empty value
// stay; those with an empty key go.
std::vector<api::Tag> CleanTags(std::vector<api::Tag> tags) {
  for (auto& t : tags) {
    t.Key = CleanText(t.Key);
    t.Value = CleanText(t.Value);
  }
  std::erase_if(tags, [](const api::Tag& t) { return t.Key.empty(); });
  // The greatest value of a key first, so that the first of each run of one key is the one kept.
  std::sort(tags.begin(), tags.end(), [](const api::Tag& a, const api::Tag& b) {
    return a.Key != b.Key ? a.Key < b.Key : a.Value > b.Value;
  });
  tags.erase(std::unique(tags.begin(), tags.end(), [](const api::Tag& a, const api::Tag& b) { return a.Key == b.Key; }),
             tags.end());
  tags.shrink_to_fit();
  return tags;
}

ModifyFunc ModifyVia(std::shared_ptr<api::Client> client) {
  return [client](uint64_t host_id, const api::TagsPayload& payload) { return client->Hosts.ModifyTags(host_id, payload); };
}

std::shared_ptr<Syncer> Syncer::NewSyncer(uint64_t host_id, std::shared_ptr<Subscriber> subscriber,
                                          ModifyFunc modify, std::string sync_mode) {
  subscriber->SetPeriod(60, 0);
  auto s = std::make_shared<Syncer>(Key{}, host_id, std::move(subscriber), std::move(modify), std::move(sync_mode));
  // The task gets a raw pointer because a shared one would keep the Syncer alive for as long as
  // the task runs. The destructor joins the task, so the pointer stays valid.
  s->task_ = StartTask("tagSyncer", [raw = s.get()] { raw->run(); });
  return s;
}

// last_sent_ starts as the digest of an empty list, so a first merge that yields no tags sends
// nothing.
Syncer::Syncer(Key, uint64_t host_id, std::shared_ptr<Subscriber> subscriber, ModifyFunc modify,
               std::string sync_mode)
    : host_id_(host_id),
      sub_(std::move(subscriber)),
      modify_(std::move(modify)),
      mirror_(sync_mode == "mirror"),
      last_sent_(Fingerprint({})) {}

Syncer::~Syncer() {
  // Comes before the join, since run leaves its loop only when the tick channel yields nothing
  // more.
  sub_->Nuke();
  if (task_.joinable()) task_.join();
  std::vector<Task> readers;
  {
    std::lock_guard lk(mu_);
    for (auto& ch : channels_) ch->close();
    // The readers are moved out so that they can be joined without the lock; each takes mu_ once
    // more on its way out, and joining under it would deadlock.
    readers.swap(readers_);
  }
  for (auto& t : readers) t.join();
}

std::shared_ptr<Chan<api::TagsPayload>> Syncer::AddSource(const std::string& name) {
  std::lock_guard lk(mu_);
  if (auto it = sources_.find(name); it != sources_.end()) {
    log::Fatalln("tag source", name, "already registered:", it->second);
  }
  sources_[name] = true;
  auto ch = std::make_shared<Chan<api::TagsPayload>>(1);
  channels_.push_back(ch);
  readers_.push_back(StartTask("tagSource", [this, name, ch] { read_source(name, ch); }));
  return ch;
}

void Syncer::read_source(const std::string& name, std::shared_ptr<Chan<api::TagsPayload>> ch) {
  NameThisThread("tagsource");
  while (auto payload = ch->recv()) {
    // A payload replaces the source's earlier list. One without Additions counts as an empty list
    // and so withdraws the source's tags. Cleaning is done before the lock is taken.
    std::vector<api::Tag> cleaned = CleanTags(std::move(payload->Additions).value_or(std::vector<api::Tag>{}));
    std::lock_guard lk(mu_);
    latest_[name] = std::move(cleaned);
  }
  std::lock_guard lk(mu_);
  auto it = latest_.find(name);
  // A source that closes with no tags is forgotten, so its name can be registered again and mirror
  // mode does not wait for it. One that had tags keeps contributing them and is marked closed.
  if (it == latest_.end() || it->second.empty()) {
    latest_.erase(name);
    sources_.erase(name);
  } else {
    sources_[name] = false;
  }
}

std::map<std::string, bool> Syncer::Sources() const {
  std::lock_guard lk(mu_);
  return sources_;
}

void Syncer::run() {
  NameThisThread("TagSyncer");
  // Its destructor unsubscribes however run is left, including by an exception.
  struct Unsubscribe {
    Subscriber* s;
    ~Unsubscribe() { s->Unsubscribe(); }
  } unsubscribe{sub_.get()};
  auto& ticks = sub_->C();
  while (ticks.recv()) SyncOnce();
}

void Syncer::SyncOnce() {
  std::vector<api::Tag> merged;
  {
    std::lock_guard lk(mu_);
    if (latest_.empty()) return;
    if (mirror_) {
      for (const auto& [name, open] : sources_) {
        // Mirror mode also sends the "*" removal, so it waits until each registered source has
        // reported, if only an empty list. Otherwise the tags of a slow source would be missing
        // from the set.
        if (!latest_.contains(name)) return;
      }
    }
    size_t count = 0;
    for (const auto& [name, tags] : latest_) count += tags.size();
    merged.reserve(count);
    for (const auto& [name, tags] : latest_) merged.insert(merged.end(), tags.begin(), tags.end());
  }
  // Each list is already clean; this pass sorts the whole and settles keys shared between sources,
  // where the greatest value wins whichever source gave it.
  merged = CleanTags(std::move(merged));
  const Md5Digest fingerprint = Fingerprint(merged);
  if (fingerprint == last_sent_) return;
  api::TagsPayload payload;
  payload.Additions = std::move(merged);
  if (mirror_) payload.Removals = std::vector<std::string>{"*"};
  api::Reply r = modify_(host_id_, payload);
  if (r.err) {
    log::Warnln("can't update tags:", text::ForLog(r.err));
  } else if (r.response && r.response->StatusCode() != 200) {
    log::Warnln("can't update tags: HTTP", r.response->StatusCode());
  } else {
    log::Println("updated tags to", TagList(*payload.Additions));
  }
  // Also after a failure: the same set is not tried again until it changes.
  last_sent_ = fingerprint;
}

}  // namespace bp::tags
