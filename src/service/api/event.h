#pragma once
// The service's event record on its own, for the code that makes, queues or passes events: it
// needs neither the other records nor the JSON library's full header. Written and read as the
// other records are (records.h).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace bp::text {
class Writer;
}  // namespace bp::text

namespace bp::api {

struct Event {
  uint32_t Start = 0;
  std::string UUID{};
  uint64_t Host = 0;
  std::string Type{};
  std::string Category{};  // omit
  std::string Group{};
  std::string Metric{};
  double Duration = 0;
  std::string Level{};
  double Score = 0;
  uint64_t Digest = 0;  // as text
  std::string Message{};
  std::string Meta{};
  std::string Action{};  // omit
  uint32_t Alert = 0;  // omit
  bool Internal = false;  // omit
  bool Resolved = false;  // omit
  friend bool operator==(const Event&, const Event&) = default;
};

void Write(text::Writer& w, const Event& r);
Error Read(const nlohmann::json& v, Event& r);

// The JSON text of an event (or the encoding error), and an event from a JSON text.
Result<std::string> EventToJson(const Event& e);
Result<Event> EventFromJson(std::string_view text);

}  // namespace bp::api
