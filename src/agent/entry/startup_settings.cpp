#include "agent/entry/startup_settings.h"

#include <cstdlib>
#include <mutex>

#include "core/text/gotext.h"
#include "runtime/log/log.h"

namespace bp::entry {

StartupSettings& Settings() {
  static StartupSettings* s = new StartupSettings();  // never destroyed: tasks read it up to _exit
  return *s;
}

namespace {

// Go's strconv.ParseUint(text, base, 64) texts for the two failures.
Result<uint64_t> ParseUnsigned(const std::string& text, int base) {
  const char* fn = "strconv.ParseUint";
  if (text.empty()) return Error::New(text::Sprintf("%s: parsing %q: invalid syntax", fn, text));
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return Error::New(text::Sprintf("%s: parsing %q: invalid syntax", fn, text));
    }
    if (d >= base) return Error::New(text::Sprintf("%s: parsing %q: invalid syntax", fn, text));
    // Tested before the multiplication, which would wrap silently. In base 10 with v at
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 is out
    // of range.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return Error::New(text::Sprintf("%s: parsing %q: value out of range", fn, text));
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace

Result<uint64_t> parseQueryID(const std::string& text) {
  if (text.size() != 16) {
    // "255" gives 255 here, while "ff" fails as decimal and gives 255 as hexadecimal below.
    // Sixteen characters skip this step even when all of them are digits.
    Result<uint64_t> dec = ParseUnsigned(text, 10);
    if (dec.ok() && *dec != 0) return dec;
  }
  return ParseUnsigned(text, 16);
}

bool IsSupervisorChild() {
  // Worked out once, on the first call; a later change of the environment is not seen.
  static const bool child = [] {
    const char* v = std::getenv("__BP_SUPERVISOR");
    bool r = v != nullptr && *v != '\0';
    log::Debugf("IsSupervisorChild %v", r);
    return r;
  }();
  return child;
}

Duration SizeTickerPeriod(const std::function<const char*(const char*)>& getenv) {
  constexpr Duration kDefault = std::chrono::seconds(5);
  const char* v = getenv("__BP_SIZE_TICKER_PERIOD");
  if (v == nullptr || *v == '\0') return kDefault;
  Result<Duration> d = text::ParseDuration(v);
  if (!d.ok() || *d < std::chrono::seconds(1) || *d > kDefault || *d % std::chrono::seconds(1) != Duration::zero())
    return kDefault;
  return *d;
}

Task GoRobust(std::string name, std::function<void()> fn) {
  // Copied on the caller's task, so the new task does not read the shared settings itself.
  process::RunOptions opts = Settings().robust;
  return StartTask(std::move(name), [fn = std::move(fn), opts] { process::RunRobustly(fn, opts); });
}

void ClampSampleLengths(AgentOptions& o) {
  constexpr int64_t kMax = 63488;
  if (o.max_sample_length < 1 || o.max_sample_length > kMax) o.max_sample_length = kMax;
  if (o.max_important_sample_length < 1 || o.max_important_sample_length > kMax) o.max_important_sample_length = kMax;
  // Must come last: both values are in range by now, so raising the second cannot pass the
  // maximum. For example, 5000 and 1000 become 5000 and 5000.
  if (o.max_important_sample_length < o.max_sample_length) o.max_important_sample_length = o.max_sample_length;
}

void ApplySampleTextWhitelist(const std::string& text, SampleTextAllowList& allow) {
  if (text.empty()) return;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(", ", start);
    std::string piece = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    // IDs added before a bad piece stay in the list. A trailing ", " leaves an empty last piece,
    // which fails to parse and so ends in the warning.
    Result<uint64_t> id = parseQueryID(piece);
    if (!id.ok()) {
      log::Warnln("Ignoring sample-text-whitelist due to error:", id.error().message());
      return;
    }
    allow.Set(*id, true);
    if (pos == std::string::npos) return;
    start = pos + 2;
  }
}

std::string ExpandCredentialsPath(const std::string& path, uint64_t host_id) {
  auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
  };
  return replace_all(replace_all(path, "%h", std::to_string(host_id)), "%t", kAgentType);
}

}  // namespace bp::entry
