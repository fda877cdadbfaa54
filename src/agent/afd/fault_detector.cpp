/*
 * Feeds each observation to every registered detector and folds a run of faulty observations into
 * one event. The event is queued as unrecorded at the first faulty observation, while a second
 * copy in the in-progress table keeps growing; that copy moves to the ended queue at the
 * detector's first quiet observation. Taking a queue empties it, and ForwardFaults offers such a
 * batch to a channel within a time budget.
 */
#include "agent/afd/fault_detector.h"

#include <algorithm>

#include "core/text/gotext.h"
#include "core/ident.h"
#include "platform/os/random.h"
#include "core/sample.h"
#include "runtime/log/log.h"

namespace bp::afd {

namespace {

constexpr size_t kMaxHeld = 15;

void Append(std::deque<api::Event>& list, const api::Event& e) {
  list.push_back(e);
  while (list.size() > kMaxHeld) list.pop_front();
}

std::vector<api::Event> Take(std::deque<api::Event>& list) {
  std::vector<api::Event> out(list.begin(), list.end());
  list.clear();
  return out;
}

}  // namespace

Error FaultDetector::Register(const std::vector<std::string>& names) {
  std::map<std::string, std::unique_ptr<Detector>> table;
  for (const std::string& name : names) {
    std::string detector = name, config;
    // Only a name with exactly one colon is split: "stall:disk" gives "stall" and "disk", while
    // "stall:disk:x" stays whole and is refused as unknown.
    if (std::count(name.begin(), name.end(), ':') == 1) {
      size_t colon = name.find(':');
      detector = name.substr(0, colon);
      config = name.substr(colon + 1);
    }
    if (detector == "stall") {
      table[name] = stall::New(config == "disk" ? stall::DiskConfig() : stall::DefaultConfig());
    } else if (detector == "pile-up") {
      table[name] = std::make_unique<pile_up::PileUpDetector>();
    } else {
      return Error::New(text::Sprintf("afd: unknown detector \"%s\"", name));
    }
  }
  // Reached only once every name has parsed, so a failed call leaves the old table running. Faults
  // in progress are dropped without reaching the ended queue.
  detectors_ = std::move(table);
  in_progress_.clear();
  return Error();
}

bool FaultDetector::AddObservation(uint32_t ts, double throughput, double concurrency) {
  bool any = false;
  for (auto& [name, det] : detectors_) {
    std::optional<Fault> fault = det->Update(throughput, concurrency);
    auto it = in_progress_.find(name);
    if (fault) {
      any = true;
      const double severity = FiniteSeverity(fault->severity);
      if (it != in_progress_.end()) {
        api::Event& e = it->second;
        // The score is the peak of the run and the duration its length: severities 2, 5, 3 end as
        // score 5, duration 3.
        if (severity > e.Score) e.Score = severity;
        e.Duration += 1;
      } else {
        api::Event e;
        e.Start = ts;
        e.UUID = os::Rand();
        e.Duration = 1;
        e.Score = severity;
        e.Category = name;
        in_progress_.emplace(name, e);
        // This copy stays at duration 1 and the first severity; later growth reaches only the
        // in-progress one.
        Append(unrecorded_, e);
      }
    } else if (it != in_progress_.end()) {
      Append(ended_, it->second);
      in_progress_.erase(it);
    }
  }
  return any;
}

std::vector<api::Event> FaultDetector::UnrecordedFaults() { return Take(unrecorded_); }
std::vector<api::Event> FaultDetector::EndedFaults() { return Take(ended_); }

bool ForwardFaults(std::vector<api::Event>& events, Chan<api::Event>& queue, const std::string& destination,
                   const std::function<void(api::Event&)>& fill, std::chrono::nanoseconds budget) {
  if (events.empty()) return true;
  // Integer division rounds down, so the shares never exceed the budget: 500 ms over 3 events is
  // 166666666 ns each. The return above keeps the divisor from being zero.
  const auto share = std::chrono::nanoseconds(budget.count() / static_cast<int64_t>(events.size()));
  bool all = true;
  for (api::Event& e : events) {
    fill(e);
    if (queue.send_for(e, share) != SendStatus::kOk) {
      log::Warnf("unable to send fault event %v to %s", e.UUID, destination);
      all = false;
    }
  }
  return all;
}

}  // namespace bp::afd
