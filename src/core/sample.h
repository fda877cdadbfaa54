#pragma once
// The values with which collectors hand metrics to the metrics sender. A Sample is a plain value
// touched by one task at a time: its writer until it is queued, then its receiver.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/ts.h"

namespace bp {

// One metric point. Type: 'c' a count of this sample alone, 'd' a cumulative counter, 'g' a
// gauge, 't' a duration in nanoseconds.
struct Specimen {
  std::string Name{};
  double Value = 0;
  char Type = 0;
};

// One point flattened for encoding; Rate is never set by this agent.
struct Observation {
  uint64_t Host = 0;
  std::string Name{};
  double Value = 0;
  char Type = 0;
  Ts Timestamp;
  double Rate = 0;
};

// Everything one collector measured for one host at one second; each key equals its point's Name.
struct Sample {
  uint64_t Host = 0;
  Ts Timestamp;
  std::map<std::string, Specimen, std::less<>> Points{};

  // Stores the point under its Name, replacing an earlier point of that name.
  void Add(Specimen s);
  // The point of that name, or an empty Specimen (empty Name) when there is none.
  Specimen Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::map<std::string, Specimen, std::less<>>& GetAll() const { return Points; }
  std::map<std::string, Specimen, std::less<>>& GetAll() { return Points; }
  size_t GetNumMetrics() const { return Points.size(); }
  // One Observation per point with the sample's Host and Timestamp. Callers must not rely on
  // the order (it is the map's, by name).
  std::vector<Observation> GetObservations() const;
};

}  // namespace bp
