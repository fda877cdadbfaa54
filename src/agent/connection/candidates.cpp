#include "agent/connection/candidates.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/split.h"
#include "core/text/ascii.h"
#include "core/text/outside_text.h"
#include "platform/net/ip_port.h"
#include "platform/mongo/client.h"
#include "runtime/log/log.h"

namespace bp::connection {

namespace {

const std::array<std::string_view, 10> kLocalOrAny = {"localhost", "127.0.0.1", "0.0.0.0", "%",  "'%'",
                                                      "[::]",      "::1",       "[::1]",   "::", "0"};
const std::array<std::string_view, 3> kLoopbackHosts = {"localhost", "127.0.0.1", "::1"};
// The order matters twice: it is the order in which alternatives are tried, and
// endpointScoreBinding turns the position into a weight, with the first entry worth most.
const std::array<std::string, 3> kLoopbackList = {"127.0.0.1", "::1", "localhost"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// A decimal port from 1 to 65535, or -1.
int ValidPort(std::string_view p) {
  // The length limit also keeps the sum small: five digits reach at most 99999, which fits an int
  // before the range test.
  if (p.empty() || p.size() > 5) return -1;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535 ? v : -1;
}

}  // namespace

std::vector<std::string> hostVariations(const std::string& host) {
  if (host.empty()) return {};
  if (!In(kLocalOrAny, host)) return {host};
  if (In(kLoopbackHosts, host)) {
    std::vector<std::string> out = {host};
    for (const auto& h : kLoopbackList)
      if (h != host) out.push_back(h);
    return out;
  }
  return {kLoopbackList.begin(), kLoopbackList.end()};
}

Credentials Variation(const Credentials& base, const Credentials& overrides) {
  Credentials out = base;
  for (const auto& [k, v] : overrides) out[k] = v;
  return out;
}

std::vector<BindingHostPort> BindingHostPorts(const std::string& bindings) {
  static const RE2 kBinding("(.*):(\\d+)");
  std::vector<BindingHostPort> out;
  for (auto piece : Split(bindings, ",")) {
    std::string host, port;
    if (RE2::PartialMatch(re2::StringPiece(piece.data(), piece.size()), kBinding, &host, &port))
      out.push_back({host, port});
  }
  return out;
}

std::vector<Credentials> EndpointVariations(const Credentials& given, const std::string& bindings) {
  std::vector<Credentials> out;
  std::set<std::string> used = {""};
  const std::string& ghost = Cred(given, "host");
  const std::string& gport = Cred(given, "port");
  if (!ghost.empty() && !gport.empty()) {
    out.push_back(given);
    used.insert(ghost);
  }
  auto add_hosts = [&](const std::string& from, const std::string& bport) {
    for (const auto& h : hostVariations(from)) {
      if (!used.insert(h).second) continue;
      if (!gport.empty()) out.push_back(Variation(given, {{"host", h}}));
      if (!bport.empty() && bport != gport) out.push_back(Variation(given, {{"host", h}, {"port", bport}}));
    }
  };
  bool several = bindings.find(',') != std::string::npos;
  for (const auto& b : BindingHostPorts(bindings)) {
    if (b.port == "4567" && several) continue;
    add_hosts(ghost, b.port);
    if (!b.port.empty() && b.port != gport && !ghost.empty()) out.push_back(Variation(given, {{"port", b.port}}));
    if (b.host != ghost) add_hosts(b.host, b.port);
  }
  return out;
}

std::vector<Credentials> credentialVariations(const Credentials& candidate, const std::vector<std::string>& users,
                                              const std::vector<std::string>& passwords) {
  const std::string& user = Cred(candidate, "user");
  const std::string& pass = Cred(candidate, "pass");
  // If either part is set, the candidate's own pair leads and equal extras are left out, so one
  // extra user and two extra passwords give 2 x 3 = 6 pairs. If both are empty only the extras
  // count, and an empty list on either side gives no candidates.
  bool has = !user.empty() || !pass.empty();
  auto list = [has](const std::string& own, const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    if (has) out.push_back(own);
    for (const auto& e : extra)
      if (!has || e != own) out.push_back(e);
    return out;
  };
  std::vector<Credentials> out;
  for (const auto& u : list(user, users))
    for (const auto& p : list(pass, passwords)) out.push_back(Variation(candidate, {{"user", u}, {"pass", p}}));
  return out;
}

// For a remote given host, the host steps are at least 64 and outweigh user, password and port
// together (48 + 1). For a local one the host adds at most 8, less than the credential step of 16,
// so matching credentials decide first.
uint32_t endpointScoreAPI(const Credentials& given, const Credentials& candidate) {
  bool local = In(kLocalOrAny, Cred(given, "host"));
  const std::string& host = Cred(candidate, "host");
  uint32_t score = 0;
  if (host == Cred(given, "host"))
    score += local ? 8 : 256;
  else if (host.find(':') != std::string::npos)
    score += 0;
  else if (host.find('.') != std::string::npos)
    score += local ? 2 : 64;
  else
    score += local ? 6 : 192;
  if (Cred(candidate, "port") == Cred(given, "port")) score += 1;
  bool same_user = Cred(candidate, "user") == Cred(given, "user");
  bool same_pass = Cred(candidate, "pass") == Cred(given, "pass");
  if (same_user)
    score += same_pass ? 48 : 32;
  else if (Cred(candidate, "pass").empty())
    score += 16;
  return score;
}

std::tuple<bool, bool, bool> hostPortMatchesBinding(const std::string& bindings, const std::string& host,
                                                    const std::string& port) {
  int p = ValidPort(port);
  bool valid = p > 0;
  std::string h = In(kLoopbackHosts, host) ? "127.0.0.1" : host;
  bool host_match = false, port_match = false;
  for (auto raw : Split(bindings, ",")) {
    auto piece = text::TrimSpace(raw);
    if (piece.empty()) continue;
    auto [addr, bport] = net::GetIPandPortStr(piece);
    if (In(kLocalOrAny, addr)) addr = "127.0.0.1";
    bool hm = addr == h;
    bool pm = static_cast<int>(bport) == p;
    if (hm) host_match = true;
    if (pm) port_match = true;
    if (hm && pm) return {host_match, port_match && valid, valid};
  }
  return {host_match, port_match && valid, false};
}

uint32_t endpointScoreBinding(const std::string& bindings, const Credentials& candidate) {
  const std::string& host = Cred(candidate, "host");
  auto [hm, pm, both] = hostPortMatchesBinding(bindings, host, Cred(candidate, "port"));
  uint32_t score = pm ? 1 : 0;
  if (hm) {
    auto it = std::find(kLoopbackList.begin(), kLoopbackList.end(), host);
    score += it == kLoopbackList.end() ? 2 : (1u << (3 - (it - kLoopbackList.begin()) + 1));
  }
  if (both) score += 32;
  return score;
}

std::vector<Credentials> PrioritizedEndpointVariations(const Credentials& given, const std::string& bindings,
                                                       const std::vector<std::string>& users,
                                                       const std::vector<std::string>& passwords) {
  std::vector<endpoint> eps;
  const std::string& source = Cred(given, "source");
  for (const auto& v : EndpointVariations(given, bindings)) {
    if (source == "file") {
      // The API score stays at or below 256 + 48 + 1 = 305, so the factor 65536 lets the binding
      // score decide and the API score only break ties. The largest sum still fits 32 bits.
      eps.push_back({v, endpointScoreAPI(given, v) + 65536 * endpointScoreBinding(bindings, v)});
      continue;
    }
    for (auto& c : credentialVariations(v, users, passwords)) {
      uint32_t score = endpointScoreAPI(given, c);
      if (source == "environment" && !bindings.empty()) score += 65536 * endpointScoreBinding(bindings, c);
      eps.push_back({std::move(c), score});
    }
  }
  if (!Cred(given, "host").empty() || !Cred(given, "port").empty() || !Cred(given, "user").empty() ||
      !Cred(given, "pass").empty())
    std::stable_sort(eps.begin(), eps.end(), [](const endpoint& a, const endpoint& b) { return b.score < a.score; });
  std::vector<Credentials> out;
  out.reserve(eps.size());
  for (auto& e : eps) out.push_back(std::move(e.creds));
  return out;
}

void DropSameHostPort(std::vector<Credentials>& candidates, size_t failed) {
  // `at` throws for an index outside the list; PruneEndpoints checks the range before calling.
  const Credentials f = candidates.at(failed);
  for (size_t i = failed + 1; i < candidates.size(); ++i)
    if (!candidates[i].empty() && Cred(candidates[i], "host") == Cred(f, "host") &&
        Cred(candidates[i], "port") == Cred(f, "port"))
      candidates[i].clear();
}

void PruneEndpoints(std::vector<Credentials>& candidates, size_t failed, const Error& err) {
  if (!err || failed >= candidates.size()) return;
  const Credentials f = candidates[failed];
  if (err.code() == mongo::kCodeDns) {
    log::Debugf("DNS error trying to connect to %s", Cred(f, "host"));
    for (size_t i = failed + 1; i < candidates.size(); ++i)
      if (!candidates[i].empty() && Cred(candidates[i], "host") == Cred(f, "host")) candidates[i].clear();
    return;
  }
  if (err.Is(mongo::kCodeConnectionRefused)) {
    log::Debugf("Connection refused trying to connect to %s:%s", Cred(f, "host"), Cred(f, "port"));
    DropSameHostPort(candidates, failed);
  }
}

Credentials MaskPass(const Credentials& c) {
  Credentials out = c;
  auto it = out.find("pass");
  // Three stars mean an empty password and four a set one, so the log tells the two apart without
  // showing the length.
  if (it != out.end()) it->second = it->second.empty() ? "***" : "****";
  return out;
}

std::string LoggingDSN(const Credentials& c) {
  const std::string& pass = Cred(c, "pass");
  return text::Sprintf("%s:%s@%s:%s/%s", Cred(c, "user"), pass.empty() ? "***" : "****", Cred(c, "host"),
                     Cred(c, "port"), Cred(c, "db"));
}

void LogConnSuccess(const Credentials& candidate, size_t index, const std::string& expected_db,
                    const std::string& suffix) {
  std::string tail = suffix;
  if (Cred(candidate, "db") != expected_db)
    tail = " (original db was " + (expected_db.empty() ? std::string("<empty>") : expected_db) + ")" + suffix;
  // Index 0 is the first choice and is logged without a number; a later one names its position in
  // the list.
  if (index == 0)
    log::Printf("authenticated with creds %s%s", LoggingDSN(candidate), tail);
  else
    log::Printf("(variation %d) authenticated with creds %s%s", index, LoggingDSN(candidate), tail);
}

void LogConnFailure(const std::string& prefix, const std::string& suffix, const Credentials& candidate,
                    const Error& err) {
  // Every error of the session dial is a plain text error.
  log::Warnf("%s%s with %s: %s%s", prefix, LoggingDSN(candidate), "*errors.errorString", text::ForLog(err), suffix);
}

}  // namespace bp::connection
