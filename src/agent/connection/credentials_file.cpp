#include "agent/connection/credentials_file.h"

#include <nlohmann/json.hpp>

#include "core/text/ascii.h"
#include "core/text/gotext.h"
#include "platform/os/small_file.h"
#include "runtime/options/json_document.h"
#include "platform/os/errno_text.h"

namespace bp::connection {

namespace {

const char* JsonKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::string: return "string";
    default: return "null";
  }
}

// A JSON object of texts, as Go decodes it into map[string]string (null values read as "").
Result<Credentials> StringMap(const nlohmann::json& obj) {
  if (!obj.is_object())
    return Error::New(std::string("json: cannot unmarshal ") + JsonKind(obj) +
                      " into Go value of type map[string]string");
  Credentials out;
  for (const auto& [k, v] : obj.items()) {
    if (v.is_null()) {
      // The bare subscript inserts the key with an empty text, so KeySummary still lists a null
      // setting, marked '*'.
      out[k];
      continue;
    }
    if (!v.is_string())
      return Error::New(std::string("json: cannot unmarshal ") + JsonKind(v) + " into Go value of type string");
    out[k] = v.get<std::string>();
  }
  return out;
}

using os::ErrnoText;

}  // namespace

int HostPort::Match(const HostPort& wanted) const {
  bool host_eq = host == wanted.host, port_eq = port == wanted.port;
  bool host_wild = !host_eq && (host == "*" || wanted.host == "*");
  bool port_wild = !port_eq && (port == "*" || wanted.port == "*");
  // Each side must be equal or have '*' in one of the two texts. Entry "*:27017" fits "db1:27017"
  // and scores 1; against "db1:27018" the port fails and the result is -1.
  if (!(host_eq || host_wild) || !(port_eq || port_wild)) return -1;
  // A '*' on either side counts as a wildcard match even when both sides are "*".
  bool hw = host == "*" || wanted.host == "*";
  bool pw = port == "*" || wanted.port == "*";
  return (hw ? 1 : 0) + (pw ? 1 : 0);
}

Credentials FileCredsContainer::GetCredsForHostPort(const std::string& host, const std::string& port) const {
  HostPort wanted{host, port};
  const Credentials* best = nullptr;
  int best_score = -1;
  for (const auto& [hp, creds] : credentials) {
    int s = hp.Match(wanted);
    if (s < 0) continue;
    if (!best || s < best_score) {
      best = &creds;
      best_score = s;
    }
  }
  return best ? *best : Credentials();
}

std::string FileCredsContainer::String() const {
  std::string out = "[";
  for (size_t i = 0; i < credentials.size(); ++i) {
    if (i) out += ' ';
    out += credentials[i].first.host + ":" + credentials[i].first.port + KeySummary(credentials[i].second);
  }
  return out + "]";
}

Result<HostPort> GetHostPortFromBinding(const std::string& text) {
  if (text.find(',') != std::string::npos) return Error::New("unexpected ','");
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon == text.size() - 1) return Error::New("expected ':'");
  std::string host = std::string(text::TrimSpace(text.substr(0, colon))), port = std::string(text::TrimSpace(text.substr(colon + 1)));
  if (host.empty() || port.empty()) return Error::New("extra spaces");
  return HostPort{host, port};
}

std::string KeySummary(const Credentials& c) {
  std::string out = "(";
  bool first = true;
  for (const auto& [k, v] : c) {  // std::map: sorted as texts
    if (!first) out += ',';
    first = false;
    out += k;
    if (v.empty()) out += '*';
  }
  return out + ")";
}

namespace {

// Fills `c` from the file; an error leaves what was stored before it.
Error LoadCredsFile(const std::string& path, FileCredsContainer& c) {
  if (path.empty()) return Error();
  // Only a regular file of at most 1 MiB: a FIFO or a device would block or never end.
  Result<std::string> read = os::ReadSmallFile(path);
  if (!read.ok()) return Error::New(read.error().message());
  std::string text = std::string(text::TrimSpace(*read));
  if (text.empty()) return Error();
  if (text[0] != '{') return Error::New("invalid json (does not start with '{')");
  nlohmann::json doc;
  try {
    doc = options::ParseJsonDocument(text);
  } catch (const nlohmann::json::exception& e) {
    // The parser's excerpt of the text is left out: it could hold part of a password.
    return Error::New("invalid json: " + options::JsonErrorText(e));
  }
  if (auto flat = StringMap(doc); flat.ok()) {
    if (!flat->empty()) c.credentials.push_back({HostPort{"*", "*"}, std::move(*flat)});
    return Error();
  }
  for (const auto& [key, value] : doc.items()) {
    auto set = StringMap(value);
    if (!set.ok()) {
      c.credentials.clear();
      return set.error();
    }
    auto hp = GetHostPortFromBinding(key);
    if (!hp.ok())
      return Error::New(text::Sprintf("invalid host:port %q (%s)", key, hp.error().message()));
    c.credentials.push_back({std::move(*hp), std::move(*set)});
  }
  return Error();
}

}  // namespace

Result<std::unique_ptr<CredsContainer>> newCredsContainer(const std::string& path,
                                                         std::unique_ptr<CredsContainer>* before_error) {
  auto c = std::make_unique<FileCredsContainer>();
  if (Error e = LoadCredsFile(path, *c)) {
    if (before_error) *before_error = std::move(c);
    return e;
  }
  return std::unique_ptr<CredsContainer>(std::move(c));
}

}  // namespace bp::connection
