#pragma once
// Text forms of IP addresses and ports, used to compare database bindings and to normalise bind
// addresses. Pure functions, safe from any thread; only GetOrResolveBindStr touches the resolver.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bp::net {

// 4 bytes for an IPv4 address (also one written in IPv4-mapped IPv6 form), 16 for other IPv6.
using IP = std::vector<uint8_t>;

// The address bytes of a literal, optionally in brackets; none for anything else.
std::optional<IP> GetIP(std::string_view text);
// The normal text form of an address: dotted IPv4, shortest IPv6.
std::string IPString(const IP& ip);
// The normal text form of a literal, or empty when the text is no address.
std::string GetIPStr(std::string_view text);

// (address text, port) of "ip:port" / "[ipv6]:port" / "ipv6:port"; ("", 0) otherwise.
std::pair<std::string, uint16_t> GetIPandPortStr(std::string_view text);
// The normalised bind text ("1.2.3.4:5", "[::1]:5"; "0:5" is "[::]:5"), or empty.
std::string GetBindStr(std::string_view text);
// (host, port) of "host:port" or "[host]:port"; ("", 0) for anything else.
std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text);

// Looks a host name up in DNS; the addresses in the resolver's order. Replaceable for tests.
using Resolver = std::vector<std::string> (*)(const std::string& host);
std::vector<std::string> SystemResolve(const std::string& host);
// The bind text of an address literal, or of every address the host name resolves to.
std::vector<std::string> GetOrResolveBindStr(std::string_view text, Resolver resolve = SystemResolve);

// "host:port" or "[v6]:port" split into its host (without brackets) and port; false, with
// `host` and `port` untouched, when the text has no port.
bool SplitHostPort(const std::string& hp, std::string& host, std::string& port);

}  // namespace bp::net
