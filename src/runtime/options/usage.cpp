// The usage text and the usage JSON of the option registry.
#include "core/text/json.h"
#include "core/text/gotext.h"
#include "core/redact.h"
#include "runtime/options/config.h"

namespace bp::options {
namespace {

// The usage JSON keeps "<", ">" and "&" as they are.
void AppendUsageJSONString(std::string* out, std::string_view s) { *out += text::QuoteString(s, false); }

}  // namespace

// Lists the options twice, first with defaults and help, then with current values. Hidden ones
// appear only when all is true.
std::string Config::UsageText(bool all) const {
  std::string s = Name + " is " + Synopsis + "\n\n";
  for (const auto& [name, o] : options_) {
    if (!all && IsHidden(name)) continue;
    std::string left = "  -" + name + "=" + text::Quote(o.def);
    // Help starts in the same column either way: a 13-character left part gets 17 spaces, and one
    // over 30 stands on its own line with 30 spaces below it.
    if (left.size() <= 30) {
      left.append(30 - left.size(), ' ');
    } else {
      left += '\n';
      left.append(30, ' ');
    }
    s += left + " " + o.help + "\n";
  }
  s += "\n  Flag                         Current value\n--------------------------------------------\n";
  for (const auto& [name, o] : options_) {
    if (!all && IsHidden(name)) continue;
    std::string padded = name;
    if (padded.size() < 27) padded.append(27 - padded.size(), ' ');
    // The name alone decides the masking, so even an empty sensitive option shows "<sensitive>".
    std::string value = sensitive_.count(name) ? std::string("<sensitive>") : RedactURLPasswords(o.value->String());
    s += "  -" + padded + " " + text::Quote(value) + "\n";
  }
  return s;
}

std::string Config::UsageJSONText() const {
  std::string s = "{\"name\":";
  AppendUsageJSONString(&s, Name);
  s += ",\"version\":";
  AppendUsageJSONString(&s, Version);
  // This is the one key that can be absent; the others are written even when their text is empty.
  if (!Synopsis.empty()) {
    s += ",\"synopsis\":";
    AppendUsageJSONString(&s, Synopsis);
  }
  s += ",\"buildVersion\":";
  AppendUsageJSONString(&s, BuildVersion);
  s += ",\"options\":[";
  bool first = true;
  for (const auto& [name, o] : options_) {
    if (IsHidden(name)) continue;
    // The flag follows options written, not visited, so skipping a hidden first option leaves no
    // stray comma.
    if (!first) s += ',';
    first = false;
    s += "{\"name\":";
    AppendUsageJSONString(&s, name);
    s += ",\"description\":";
    AppendUsageJSONString(&s, o.help);
    s += ",\"default\":";
    AppendUsageJSONString(&s, o.def);
    s += '}';
  }
  s += "]}\n";
  return s;
}

// Init also runs at the start of parsing, so on the help path it is called twice and must tolerate
// that.
void Config::Usage(bool all) {
  Init();
  WriteOutput(UsageText(all));
}

void Config::UsageJSON() {
  Init();
  WriteOutput(UsageJSONText());
}

}  // namespace bp::options
