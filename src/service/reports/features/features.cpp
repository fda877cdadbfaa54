/*
 * Keeps one record per named capability and publishes the whole set when something visible has
 * changed. Feature handles change their record under the registry lock and set dirty_, which
 * SendLoop checks on its ticks. SendLoop copies the records into published forms under the lock,
 * compares them with the last list the service accepted, and calls the service with the lock
 * released. A failed call sets dirty_ again, so the changes are offered once more later.
 */
#include "service/reports/features/features.h"

#include <algorithm>
#include <utility>

#include "core/text/gotext.h"
#include "core/text/outside_text.h"
#include "core/ts.h"
#include "runtime/log/log.h"
#include "runtime/process/panic.h"

namespace bp::features {

namespace detail {
struct Record {
  std::string name;
  std::string description;
  ServiceState state = kUninitialized;
  ServiceStateSeverity severity = kSeverityDefault;
  std::string extra;
  ServiceState ok_state = kUninitialized;  // kUninitialized: no override
  ServiceStateSeverity ok_severity = kSeverityDefault;
  std::string ok_extra;
  // Unset until the first SetAttribute; the published map is empty until then.
  std::optional<std::map<std::string, std::string>> attributes;
  uint32_t ts = 0;
};
}  // namespace detail

namespace {

// Copies every field, so the result can be compared, logged and sent after the registry lock is
// released. The caller holds that lock.
api::AgentFeature PublishedForm(const detail::Record& r) {
  api::AgentFeature f;
  f.Name = r.name;
  f.Description = r.description;
  f.State = StateText(r.state);
  f.Severity = SeverityText(r.severity);
  f.StateExtra = r.extra;
  if (r.attributes) f.Attributes = *r.attributes;
  f.Ts = r.ts;
  return f;
}

// Only what the service shows counts; the description and the report time do not.
bool Differs(const api::AgentFeature& now, const api::AgentFeature& before) {
  if (now.State != before.State || now.Severity != before.Severity || now.StateExtra != before.StateExtra) return true;
  // With equal sizes, finding each current key with the same value in the older map proves the
  // maps equal, so no lookup in the other direction is needed.
  if (now.Attributes.size() != before.Attributes.size()) return true;
  for (const auto& [k, v] : now.Attributes) {
    auto it = before.Attributes.find(k);
    if (it == before.Attributes.end() || it->second != v) return true;
  }
  return false;
}

}  // namespace

std::string StateText(ServiceState s) {
  static const char* const kTexts[] = {"?",          "Uninitialized", "Unsupported",   "Disabled",         "Initializing",
                                       "Cancelled", "Ok",            "SetupRequired", "TemporaryFailure", "Failed"};
  // The range check keeps the index inside the ten entries; 6 gives "Ok", while 0 and 10 both give
  // "?".
  return s >= 1 && s <= 9 ? kTexts[s] : "?";
}

std::string SeverityText(ServiceStateSeverity s) {
  switch (s) {
    case kSeverityInfo: return "info";
    case kSeverityWarn: return "warn";
    case kSeverityError: return "error";
    default: return "?";
  }
}

ServiceStateSeverity DefaultSeverity(ServiceState s) {
  if (s >= 1 && s <= 6) return kSeverityInfo;
  if (s == kSetupRequired || s == kTemporaryFailure) return kSeverityWarn;
  if (s == kFailed) return kSeverityError;
  return kSeverityDefault;
}

// The one place where a record's state, severity and extra change after registration. The caller
// must hold mu_.
void Registry::set_state(detail::Record& r, ServiceState state, ServiceStateSeverity severity,
                         const std::string& extra_in) {
  // State 1 is refused, so a record that has left "Uninitialized" cannot return to it. The check
  // comes before any field is touched.
  if (state < 2 || state > 9 || severity > 3) throw process::Panic("invalid state");
  std::string extra = extra_in;
  // An override replaces the caller's severity and extra too. After OverrideOkState(7, 0, "x"),
  // reporting state 6 stores state 7 with extra "x", and the next step turns severity 0 into 2.
  if (state == kOk && r.ok_state != kUninitialized) {
    state = r.ok_state;
    severity = r.ok_severity;
    extra = r.ok_extra;
  }
  // Resolved before the comparison, so that state 8 with no severity and state 8 with an explicit
  // warn count as the same.
  if (severity == kSeverityDefault) severity = DefaultSeverity(state);
  if (state != r.state || severity != r.severity) {
    dirty_ = true;
    r.state = state;
    r.severity = severity;
    r.extra = state == kOk ? std::string() : extra;
  }
  // The report time moves even when nothing changed, but without setting dirty_, so repeating a
  // state does not by itself cause a publish.
  r.ts = Ts::Now();
}

void Feature::MirrorCheckin(checkin::State& task) const {
  if (!reg_) return;
  // The callback may run after this handle is gone, so it captures a copy, which shares the record
  // through its shared_ptr.
  Feature self = *this;
  task.Subscribe([self](const std::string& status) {
    if (status == checkin::kOK) {
      // Takes the same path as a direct report, so an Ok override applies to mirrored statuses as
      // well.
      self.SetStateExtra(kOk, kSeverityDefault, "");
    } else if (status == checkin::kWarn || status == checkin::kError) {
      self.SetStateExtra(kTemporaryFailure, kSeverityDefault, "");
    } else if (status == checkin::kExited || status == checkin::kExitedWarn) {
      self.SetStateExtra(kFailed, kSeverityDefault, "");
    } else if (status == checkin::kStarted) {
      self.SetStateExtra(kInitializing, kSeverityDefault, "");
    } else if (status == checkin::kTimeout) {
      self.SetStateExtra(kTemporaryFailure, kSeverityDefault, "timeout");
    } else if (status == checkin::kExitedOK) {
      self.SetStateExtra(kCancelled, kSeverityDefault, "");
    } else if (status == checkin::kUnfinished) {
      self.SetStateExtra(kTemporaryFailure, kSeverityDefault, "incorrect or missing db credentials");
    } else {
      log::Warnln("MirrorCheckin: unknown checkin state", status);
    }
  });
}

void Feature::OverrideOkState(ServiceState state, ServiceStateSeverity severity, const std::string& extra) const {
  // Checked before reg_, so bad arguments throw even on a handle that names no record.
  if (state < 1 || state > 9 || severity > 3) throw process::Panic("invalid state");
  if (!reg_) return;
  std::lock_guard lk(reg_->mu_);
  // Only stored here: the present state stays as it is, and the override takes effect at the next
  // report of Ok.
  rec_->ok_state = state;
  rec_->ok_severity = severity;
  rec_->ok_extra = extra;
}

void Feature::SetAttribute(const std::string& key, const std::string& value) const {
  if (key.empty()) throw process::Panic("blank attributes not allowed");
  if (!reg_) return;
  std::lock_guard lk(reg_->mu_);
  auto& attrs = rec_->attributes;
  if (attrs) {
    auto it = attrs->find(key);
    // Both branches yield a temporary string, which the reference keeps alive to the end of the
    // block. A missing key reads as empty, so once the map exists, setting a new key to "" returns
    // early.
    const std::string& current = it == attrs->end() ? std::string() : it->second;
    if (current == value) return;
    (*attrs)[key] = value;
  } else {
    attrs.emplace();
    (*attrs)[key] = value;
  }
  rec_->ts = Ts::Now();
  reg_->dirty_ = true;
}

void Feature::SetStateExtra(ServiceState state, ServiceStateSeverity severity, const std::string& extra) const {
  if (!reg_) return;
  std::lock_guard lk(reg_->mu_);
  reg_->set_state(*rec_, state, severity, extra);
}

void Feature::SetStateIf(ServiceState if_state, ServiceState state, ServiceStateSeverity severity,
                         const std::string& extra) const {
  if (!reg_) return;
  std::lock_guard lk(reg_->mu_);
  // Test and change share one lock, so no other report can slip in between. The stored state is
  // compared: if Ok is overridden to 7, if_state 6 does not match such a record.
  if (rec_->state == if_state) reg_->set_state(*rec_, state, severity, extra);
}

void Feature::SetStateIfNot(ServiceState if_state, ServiceState state, ServiceStateSeverity severity,
                            const std::string& extra) const {
  if (!reg_) return;
  std::lock_guard lk(reg_->mu_);
  if (rec_->state != if_state) reg_->set_state(*rec_, state, severity, extra);
}

api::AgentFeature Feature::Published() const {
  if (!reg_) return {};
  std::lock_guard lk(reg_->mu_);
  return PublishedForm(*rec_);
}

Feature Registry::Register(const std::string& name, const std::string& description) {
  auto rec = std::make_shared<detail::Record>();
  rec->name = name;
  rec->description = description;
  rec->ts = Ts::Now();
  std::lock_guard lk(mu_);
  // Handles to a replaced record keep it alive and may still write to it, but it is no longer in
  // the map and so no longer published.
  features_[name] = rec;
  dirty_ = true;
  return Feature(this, std::move(rec));
}

bool Registry::Dirty() const {
  std::lock_guard lk(mu_);
  return dirty_;
}

bool Registry::TakeDirty() {
  std::lock_guard lk(mu_);
  return std::exchange(dirty_, false);
}

std::vector<api::AgentFeature> Registry::List() const {
  std::lock_guard lk(mu_);
  std::vector<api::AgentFeature> out;
  for (const auto& [name, rec] : features_) {
    out.push_back(PublishedForm(*rec));
    out.back().Name = name;
  }
  return out;
}

void Registry::SendLoop(const std::string& agent_name, uint64_t host_id, const PublishFunc& publish,
                        Chan<SysTime>& ticks) {
  constexpr uint32_t kPeriod = 15, kGather = 3, kRetry = 37;
  uint32_t next = Ts::Now() + kPeriod;
  bool quiet = false;
  std::map<std::string, api::AgentFeature> last;
  while (auto tick = ticks.recv()) {
    const uint32_t now = Ts::FromTime(*tick);
    // Ticks before the due time are skipped, so the real spacing is rounded up to the tick
    // interval. Started at 100, the loop first acts on a tick at 115 or later.
    if (now < next) continue;
    std::vector<api::AgentFeature> all, changed;
    {
      std::lock_guard lk(mu_);
      if (!dirty_) {
        // next is left alone, so each following tick looks for a change again.
        quiet = true;
        continue;
      }
      if (quiet) {
        // A change after a quiet spell waits a little for the rest of its burst.
        next = now + kGather;
        // dirty_ stays set, so the burst is picked up later: a change seen at 200 after a quiet
        // spell is published from the first tick at 203 or later.
        quiet = false;
        continue;
      }
      // Cleared under the same lock that covers the copying. A change made during the service call
      // sets it again and is seen in a later round.
      dirty_ = false;
      for (const auto& [name, rec] : features_) {
        api::AgentFeature f = PublishedForm(*rec);
        f.Name = name;
        auto it = last.find(name);
        if (it == last.end() || Differs(f, it->second)) changed.push_back(f);
        all.push_back(std::move(f));
      }
    }
    // Happens when the registry is dirty but looks as before, for example after a state went from
    // Ok to Failed and back between two rounds.
    if (changed.empty()) {
      next = now + kPeriod;
      continue;
    }
    // This choice affects only the log text; the call below sends the full list either way.
    if (changed.size() == all.size()) {
      log::Printf("features.SendLoop: %s", SharpV(all));
    } else {
      log::Printf("features.SendLoop changed: %s", SharpV(changed));
    }
    api::Reply r = publish(host_id, agent_name, all);
    if (r.err) {
      log::Warnln("SendLoop error:", text::ForLog(r.err));
      {
        std::lock_guard lk(mu_);
        // last is not updated on this path, so the retry still finds the same differences. A
        // failure at 200 is retried from 237.
        dirty_ = true;
      }
      next = now + kRetry;
      continue;
    }
    // Rebuilt only after success, so it holds what the service last accepted. The pair's key is
    // copied from f.Name before f is moved into its value.
    last.clear();
    for (auto& f : all) last.emplace(f.Name, std::move(f));
    next = now + kPeriod;
  }
}

PublishFunc PublishVia(std::shared_ptr<api::Client> client) {
  return [client](uint64_t host_id, const std::string& agent, const std::vector<api::AgentFeature>& features) {
    return client->Agents.PublishFeatures(host_id, agent, features);
  };
}

Registry& Default() {
  static Registry* reg = new Registry();  // never destroyed: features report until the process ends
  return *reg;
}

// An empty attribute map prints as the nil form, so unset and empty look alike. Ts is in
// hexadecimal: 255 reads 0xff.
std::string SharpV(const std::vector<api::AgentFeature>& list) {
  std::string s = "[]api.AgentFeature{";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& f = list[i];
    if (i > 0) s += ", ";
    s += "api.AgentFeature{Name:" + text::Quote(f.Name) + ", Description:" + text::Quote(f.Description) +
         ", State:" + text::Quote(f.State) + ", Severity:" + text::Quote(f.Severity) +
         ", StateExtra:" + text::Quote(f.StateExtra) + ", Attributes:" +
         (f.Attributes.empty() ? std::string("map[string]string(nil)") : text::SharpVStringMap(f.Attributes)) +
         ", Ts:" + text::Sprintf("%#x", f.Ts) + "}";
  }
  return s + "}";
}

}  // namespace bp::features
