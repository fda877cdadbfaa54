#include "core/sample.h"

namespace bp {

void Sample::Add(Specimen s) {
  auto it = Points.find(s.Name);
  if (it != Points.end()) {
    it->second = std::move(s);
  } else {
    std::string key = s.Name;
    Points.emplace(std::move(key), std::move(s));
  }
}

Specimen Sample::Get(std::string_view name) const {
  auto it = Points.find(name);
  return it == Points.end() ? Specimen{} : it->second;
}

bool Sample::Has(std::string_view name) const { return Points.find(name) != Points.end(); }

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [name, s] : Points) out.push_back(Observation{Host, s.Name, s.Value, s.Type, Timestamp, 0});
  return out;
}

}  // namespace bp
