/*
 * Carries out the host operations as single MakeRequest calls on paths under "/hosts/<id>". Each
 * method encodes its body, if it has one, and hands over a decoder when it expects a value.
 * Methods that return a value keep the call's outcome in the Reply part of their result. An empty
 * host type is refused before any request is made.
 */
#include "service/hosts_service.h"

#include "core/gojson.h"
#include "service/api_client.h"

namespace bp::api {
namespace {

std::string HostPath(uint64_t host, const std::string& rest = "") { return "/hosts/" + std::to_string(host) + rest; }

// The early return matters: substr throws when its start is npos. " db\n" gives "db", and a blank
// name gives "".
std::string TrimSpace(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Reply HostsService::Delete(uint64_t host) { return c_->MakeRequest("DELETE", HostPath(host), nullptr, {}, {}); }

ReplyOf<StringMap> HostsService::GetConfig(uint64_t host) {
  ReplyOf<StringMap> r;
  // The decoder writes directly into r.value, so r must outlive the call; the cast assigns the
  // Reply part alone and leaves value untouched.
  static_cast<Reply&>(r) = c_->MakeRequest("GET", HostPath(host, "/config"), nullptr, {}, MapInto(&r.value));
  return r;
}

Reply HostsService::PutConfig(uint64_t host, const StringMap& config) {
  return c_->MakeRequest("PUT", HostPath(host, "/config"), nullptr, JsonBody(config), {});
}

ReplyOf<StringMap> HostsService::GetCredentials(uint64_t host, const std::string& type) {
  ReplyOf<StringMap> r;
  if (type.empty()) {
    r.err = Error::New("empty host type");
    return r;
  }
  static_cast<Reply&>(r) = c_->MakeRequest("GET", HostPath(host, "/credentials?type=" + type), nullptr,
                                           Body::Json(std::string("{}")), MapInto(&r.value));
  return r;
}

Reply HostsService::SetCredentials(uint64_t host, const std::string& type, const StringMap& creds) {
  if (type.empty()) return Reply{nullptr, Error::New("empty host type")};
  return c_->MakeRequest("PUT", HostPath(host, "/credentials?type=" + type), nullptr, JsonBody(creds), {});
}

Reply HostsService::ModifyProperties(uint64_t host, const nlohmann::json& properties) {
  gojson::Writer w;
  w.Value(properties);
  // A failed encoding travels inside the Body and comes back as the call's error, so it needs no
  // check here.
  return c_->MakeRequest("PUT", HostPath(host), nullptr, Body::Json(w.Finish()), {});
}

Reply HostsService::ReportVariables(uint64_t host, const StringMap& variables) {
  return c_->MakeRequest("PUT", HostPath(host, "/variables"), nullptr, JsonBody(variables), {});
}

ReplyOf<uint64_t> HostsService::SetCluster(uint64_t host, const std::string& name) {
  gojson::Writer w;
  w.BeginObject();
  w.Key("name");
  w.String(TrimSpace(name));
  w.EndObject();
  // Signed on purpose: a negative ID can then be refused, where a cast would turn -1 into
  // 18446744073709551615.
  std::map<std::string, int64_t> out;
  ReplyOf<uint64_t> r;
  static_cast<Reply&>(r) =
      c_->MakeRequest("PUT", HostPath(host, "/cluster"), nullptr, Body::Json(w.Finish()), IntMapInto(&out));
  // The call's own error comes first; after it, only status 200 with a "cluster" member of zero or
  // more yields a value.
  if (r.err) return r;
  if (!r.response) {
    r.err = Error::New("no payload");
  } else if (r.response->StatusCode() != 200) {
    r.err = Error::New("unexpected http status");
  } else if (auto it = out.find("cluster"); it == out.end() || it->second < 0) {
    r.err = Error::New("cluster field invalid or not present");
  } else {
    r.value = static_cast<uint64_t>(it->second);
  }
  return r;
}

}  // namespace bp::api
