#pragma once
// The table of named fault detectors that turns their per-observation verdicts into fault
// events, and the hand-over of those events to a queue within a fixed time budget. A
// FaultDetector belongs to the fault-detector task; events leave it only as copies.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/afd/detector.h"
#include "core/chan.h"
#include "core/error.h"
#include "service/api/event.h"

namespace bp::afd {

class FaultDetector {
 public:
  // Replaces the detector table with one built from `names` ("stall", "stall:disk",
  // "pile-up"), only when every name is understood: otherwise `afd: unknown detector "%s"`.
  Error Register(const std::vector<std::string>& names);

  // Feeds every detector; true when any of them reported a fault. Faults that start are kept
  // for UnrecordedFaults, faults that end for EndedFaults (at most 15 each, the newest kept).
  bool AddObservation(uint32_t ts, double throughput, double concurrency);

  std::vector<api::Event> UnrecordedFaults();
  std::vector<api::Event> EndedFaults();

  // The registered detector of that name, or nullptr.
  const Detector* detector(const std::string& name) const {
    auto it = detectors_.find(name);
    return it == detectors_.end() ? nullptr : it->second.get();
  }

 private:
  std::map<std::string, std::unique_ptr<Detector>> detectors_;
  std::map<std::string, api::Event> in_progress_;
  std::deque<api::Event> unrecorded_;
  std::deque<api::Event> ended_;
};

// Offers a filled copy of each event to `queue`, each waiting its share of `budget` (so the batch
// waits at most `budget` in total); an event not taken in time is logged at WARN and dropped.
// Returns whether every event was delivered.
bool ForwardFaults(std::vector<api::Event>& events, Chan<api::Event>& queue, const std::string& destination,
                   const std::function<void(api::Event&)>& fill,
                   std::chrono::nanoseconds budget = std::chrono::milliseconds(500));

}  // namespace bp::afd
