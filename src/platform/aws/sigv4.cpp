/*
 * Signs HTTP requests with AWS Signature Version 4. SignHttpRequest splits the URL, makes sure
 * there is a Host header and passes the parts to SignRequest, which builds the canonical request,
 * hashes it into the string to sign and signs that with a derived key. The resulting headers are
 * appended to the request. Changing the URL, the body or a signed header afterwards breaks the
 * signature, so signing has to be the last step before sending. The functions share no mutable
 * state.
 */
#include "platform/aws/sigv4.h"

#include "core/text/ascii.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <vector>

namespace bp::aws {
namespace {

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Trims and collapses each inner run of blanks to one space, as the canonical header form wants.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool pending_space = false;
  for (char c : v) {
    if (Blank(c)) {
      // A space is held back until another character follows, so blanks at both ends vanish: "  a
      // b " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes escapes so that CanonicalQuery can encode again in one form: "%7e" and "~" both end as
// "~". A broken escape keeps its "%", which is then encoded as "%25", and "+" is not read as a
// space.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Removes "." and ".." segments and empty segments, keeping a trailing slash.
std::string NormalizePath(std::string_view path) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root is dropped. "/a/./b//../c/" becomes "/a/c/".
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) {
    out.push_back('/');
    out.append(s);
  }
  // Returns early so that the trailing-slash step cannot turn "/" into "//".
  if (out.empty()) return "/";
  // A final "." or ".." names a directory, so it leaves a slash behind: "/a/b/.." gives "/a/".
  std::string_view last = path.substr(path.find_last_of('/') + 1);
  bool trailing = !path.empty() && (path.back() == '/' || last == "." || last == "..");
  if (trailing) out.push_back('/');
  return out;
}

std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t i = 0;
  while (i < query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view piece = query.substr(i, j - i);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view k = piece.substr(0, eq);
      // A parameter without "=" is signed with an empty value: "b=2&c&a=1" ends as "a=1&b=2&c=".
      std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      params.emplace_back(UriEncode(PercentDecode(k), false), UriEncode(PercentDecode(v), false));
    }
    i = j + 1;
  }
  // Sorted after encoding, because the signature's order is that of the encoded bytes; equal names
  // are ordered by value and duplicates stay.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

// These headers stay on the request but out of the signature, so a change to them on the way does
// not invalidate it. Authorization could not cover itself in any case.
bool Skipped(const std::string& lower_name) {
  return lower_name == "authorization" || lower_name == "user-agent" || lower_name == "expect" ||
         lower_name == "x-amzn-trace-id";
}

}  // namespace

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes. The hex digits must be
// upper case here, unlike those of Hex below, since the service compares signatures over the exact
// text.
std::string UriEncode(std::string_view s, bool keep_slash) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string HexSha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Returns the raw digest bytes, not hex: the key derivation feeds them straight in as the next
// key.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Uses UTC and a fixed width, as in "20150830T123600Z"; SignRequest relies on the first eight
// characters being the date.
std::string AmzDate(SysTime t) {
  std::time_t secs = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Signed SignRequest(std::string_view method, std::string_view path, std::string_view query,
                   const http::Headers& headers, std::string_view body, const SigningKeys& keys,
                   const SigningOptions& opts) {
  Signed out;
  const std::string amz_date = AmzDate(opts.time);
  // Cut from the same string as the time stamp, so the scope's date and X-Amz-Date agree even
  // around midnight.
  const std::string date = amz_date.substr(0, 8);
  const std::string payload_hash = HexSha256(body);

  // Name -> values in arrival order; std::map sorts the names.
  std::map<std::string, std::vector<std::string>> canon;
  for (const auto& [name, value] : headers) {
    std::string lname = text::LowerAscii(name);
    if (Skipped(lname) || lname == "x-amz-date") continue;
    canon[lname].push_back(CanonicalValue(value));
  }
  out.added.emplace_back("X-Amz-Date", amz_date);
  canon["x-amz-date"] = {amz_date};
  if (opts.sign_body_header) {
    out.added.emplace_back("x-amz-content-sha256", payload_hash);
    canon["x-amz-content-sha256"] = {payload_hash};
  }
  if (!keys.session_token.empty()) {
    out.added.emplace_back("X-Amz-Security-Token", keys.session_token);
    // With omit_session_token the token is still sent but is not covered by the signature.
    if (!opts.omit_session_token) canon["x-amz-security-token"] = {keys.session_token};
  }

  std::string canonical_headers, signed_headers;
  for (const auto& [name, values] : canon) {
    canonical_headers += name + ":";
    for (size_t i = 0; i < values.size(); ++i) {
      // Repeated headers share one line, in arrival order: values 1 and 2 of "a" give "a:1,2".
      if (i) canonical_headers.push_back(',');
      canonical_headers += values[i];
    }
    canonical_headers.push_back('\n');
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += name;
  }

  std::string p = path.empty() ? std::string("/") : std::string(path);
  if (opts.normalize_path) p = NormalizePath(p);
  // The path is escaped here once more, so "%20" on the wire is signed as "%2520".
  // canonical_headers already ends in a newline; the added one makes the blank line the format
  // requires.
  out.canonical_request = std::string(method) + "\n" + UriEncode(p, true) + "\n" + CanonicalQuery(query) + "\n" +
                          canonical_headers + "\n" + signed_headers + "\n" + payload_hash;

  const std::string scope = date + "/" + opts.region + "/" + opts.service + "/aws4_request";
  out.string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + HexSha256(out.canonical_request);

  // Each step uses the previous digest as its key, which ties the final key to one day, region and
  // service. The order is fixed by the standard and must match the scope above.
  std::string k = HmacSha256("AWS4" + keys.secret_access_key, date);
  k = HmacSha256(k, opts.region);
  k = HmacSha256(k, opts.service);
  k = HmacSha256(k, "aws4_request");
  out.signature = Hex(HmacSha256(k, out.string_to_sign));
  out.authorization = "AWS4-HMAC-SHA256 Credential=" + keys.access_key_id + "/" + scope +
                      ", SignedHeaders=" + signed_headers + ", Signature=" + out.signature;
  out.added.emplace_back("Authorization", out.authorization);
  return out;
}

// Returns false for schemes other than http and https, for an empty authority and for one with
// user info. In that case out may already hold the scheme, so use it just on success.
bool SplitUrl(std::string_view url, UrlParts& out) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  out.scheme = text::LowerAscii(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") return false;
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string host = text::LowerAscii(authority);
  const std::string default_port = out.scheme == "https" ? ":443" : ":80";
  // HTTP clients leave the default port out of Host, and the signed value has to equal the sent
  // one. The test for a preceding ":" keeps an unbracketed "fe80::443" whole.
  if (host.size() > default_port.size() && host.ends_with(default_port) && host[host.size() - default_port.size() - 1] != ':')
    host.resize(host.size() - default_port.size());
  out.host = host;
  size_t q = rest.find('?');
  out.path = std::string(rest.substr(0, q));
  if (out.path.empty()) out.path = "/";
  out.query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  return true;
}

void SignHttpRequest(http::Request& req, const SigningKeys& keys, const std::string& region,
                     const std::string& service, SysTime t) {
  UrlParts parts;
  SplitUrl(req.url, parts);
  bool has_host = false;
  for (const auto& [name, value] : req.headers) {
    if (text::LowerAscii(name) == "host") has_host = true;
  }
  // Host has to be among the signed headers, so it is added when the caller set none; a caller's
  // own Host is kept and signed.
  if (!has_host) req.headers.emplace(req.headers.begin(), "Host", parts.host);
  SigningOptions opts;
  opts.region = region;
  opts.service = service;
  opts.time = t;
  // The paths of our own calls are already escaped on the wire; AWS services other than S3
  // sign the escaped path without normalising it again.
  opts.normalize_path = false;
  Signed s = SignRequest(req.method, parts.path, parts.query, req.headers, req.body, keys, opts);
  // Appends without replacing. A second signing would leave two Authorization headers, so start a
  // retry from the unsigned request.
  for (auto& h : s.added) req.headers.push_back(std::move(h));
}

}  // namespace bp::aws
