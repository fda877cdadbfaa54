/*
 * Turns address text into raw bytes and prints those bytes back in one normal form, so that two
 * spellings of an address give equal strings. The literal path runs from ParseIPAndPort through
 * GetIP and ParsePort to IPString. GetOrResolveBindStr tries that path first; what it refuses is
 * split as a host name, resolved, and each answer normalised the same way. Failure shows as an
 * empty result, not as an error text.
 */
#include "platform/net/ip_port.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "core/split.h"

namespace bp::net {
namespace {

// Digits only, so signs and spaces fail. The five-character limit keeps v at 99999 or less, which
// cannot overflow before the range check; "00080" passes as 80.
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::optional<std::pair<IP, uint16_t>> ParseIPAndPort(std::string_view text, bool allow_zero_host) {
  // The shortest literal with a port has four characters, "::" plus ":5"; the zero-host form "0:5"
  // has three.
  if (!(text.size() >= 4 || (allow_zero_host && text.size() == 3))) return std::nullopt;
  if (text.front() == '[') {
    // With the opening bracket dropped, "[::1]:5" splits into "::1" and "5". A missing "]:" leaves
    // one piece and is refused.
    auto pieces = Split(text.substr(1), "]:");
    if (pieces.size() != 2 || pieces[0].size() < 2 || pieces[1].empty()) return std::nullopt;
    auto port = ParsePort(pieces[1]);
    auto ip = GetIP(pieces[0]);
    if (!port || !ip) return std::nullopt;
    return std::make_pair(*ip, *port);
  }
  auto pieces = Split(text, ":");
  if (pieces.size() == 2 && pieces[0].size() >= 7 && !pieces[1].empty()) {
    auto port = ParsePort(pieces[1]);
    auto ip = GetIP(pieces[0]);
    if (!port || !ip) return std::nullopt;
    return std::make_pair(*ip, *port);
  }
  if (pieces.size() == 2 && allow_zero_host && pieces[0] == "0" && !pieces[1].empty()) {
    auto port = ParsePort(pieces[1]);
    if (!port) return std::nullopt;
    // Sixteen zero bytes are the IPv6 wildcard, which GetBindStr prints as "[::]" before the port.
    return std::make_pair(IP(16, 0), *port);
  }
  // More than one colon without brackets is IPv6, and the last colon is taken as the port
  // separator: "::1:80" gives ::1 and port 80.
  if (pieces.size() > 2) {
    size_t cut = text.rfind(':');
    auto port = ParsePort(text.substr(cut + 1));
    auto ip = GetIP(text.substr(0, cut));
    if (!port || !ip) return std::nullopt;
    return std::make_pair(*ip, *port);
  }
  return std::nullopt;
}

std::string PortSuffix(uint16_t port) { return ":" + std::to_string(port); }

}  // namespace

std::optional<IP> GetIP(std::string_view text) {
  // Refusing a lone "[" here also keeps the size() - 2 below from wrapping around.
  if (text.size() <= 1) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return IP(buf, buf + 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) return IP(buf + 12, buf + 16);
    return IP(buf, buf + 16);
  }
  return std::nullopt;
}

std::string IPString(const IP& ip) {
  if (ip.size() == 4) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
  }
  if (ip.size() != 16) return {};
  // Shortest form: the longest run (at least two) of zero groups becomes "::", lower-case hex.
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 prints as
    // "2001:db8::1:0:0:1". A single zero group stays "0".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i supplies the last step over the run. For eight zero groups i goes from
      // 0 to 7 and then 8, leaving just "::".
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there, so none is added.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    out += hex;
  }
  return out;
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? IPString(*ip) : std::string();
}

std::pair<std::string, uint16_t> GetIPandPortStr(std::string_view text) {
  // Zero host is off here, so "0:5" fails. Port 0 is a valid parse, which makes the empty address
  // text the sign of failure.
  auto parsed = ParseIPAndPort(text, false);
  if (!parsed) return {"", 0};
  return {IPString(parsed->first), parsed->second};
}

std::string GetBindStr(std::string_view text) {
  auto parsed = ParseIPAndPort(text, true);
  if (!parsed) return {};
  const auto& [ip, port] = *parsed;
  if (ip.size() == 4) return IPString(ip) + PortSuffix(port);
  if (ip.size() == 16) return "[" + IPString(ip) + "]" + PortSuffix(port);
  return {};
}

std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" ,@!") != std::string_view::npos) return {"", 0};
  size_t cut = text.rfind(':');
  // A colon at either end means an empty host or an empty port.
  if (cut == std::string_view::npos || cut == 0 || cut == text.size() - 1) return {"", 0};
  std::string_view host = text.substr(0, cut);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {"", 0};
  auto port = ParsePort(text.substr(cut + 1));
  if (!port) return {"", 0};
  return {std::string(host), *port};
}

std::vector<std::string> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing one socket type stops getaddrinfo from listing an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (p->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    std::string a(buf);
    bool seen = false;
    // A linear search drops repeats while keeping the resolver's order.
    for (const auto& x : out) seen = seen || x == a;
    if (!seen) out.push_back(std::move(a));
  }
  freeaddrinfo(res);
  return out;
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text, Resolver resolve) {
  std::string bind = GetBindStr(text);
  if (!bind.empty()) return {bind};
  auto [host, port] = SplitHostAndPort(text);
  if (host.empty()) return {};
  std::vector<std::string> out;
  for (const auto& addr : resolve(host)) {
    // Resolver answers that are not IP literals are dropped here, and the rest take their normal
    // form.
    std::string ip = GetIPStr(addr);
    if (ip.empty()) continue;
    if (ip.find(':') != std::string::npos) {
      out.push_back("[" + ip + "]" + PortSuffix(port));
    } else {
      out.push_back(ip + PortSuffix(port));
    }
  }
  return out;
}

// The port comes back as unchecked text and either part may be empty: ":80" gives an empty host
// and true.
bool SplitHostPort(const std::string& hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
    return true;
  }
  size_t colon = hp.rfind(':');
  // A second colon without brackets is refused, since "::1:80" does not show where the host ends.
  if (colon == std::string::npos || hp.find(':') != colon) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  return true;
}

}  // namespace bp::net
