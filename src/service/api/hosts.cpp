#include "service/api/hosts.h"

#include "core/text/ascii.h"
#include "core/text/json.h"
#include "service/api/client.h"

namespace bp::api {
namespace {

std::string HostPath(uint64_t host, const std::string& rest = "") { return "/hosts/" + std::to_string(host) + rest; }

}  // namespace

Reply AssertsService::Create(const std::vector<Assert>& asserts) {
  return c_->MakeRequest("POST", "/asserts/asserts", nullptr, RecordBody(asserts), {});
}

Reply EventsService::Create(Event& event) {
  // The event's field list writes group even when it is empty, so the default has to be in place
  // before RecordBody encodes the record.
  if (event.Group.empty()) event.Group = "system";
  return c_->MakeRequest("POST", "/events", nullptr, RecordBody(event), {});
}

ReplyOf<std::vector<Host>> HostsService::List(const std::vector<nlohmann::json>& filters) {
  Params params;
  for (const auto& f : filters) {
    if (!f.is_object()) continue;
    for (const auto& [k, v] : f.items()) {
      if (v.is_string()) {
        params[k] = v.get<std::string>();
      } else if (v.is_number_unsigned()) {
        params[k] = std::to_string(v.get<uint64_t>());
      } else if (v.is_number_integer()) {
        params[k] = std::to_string(v.get<int64_t>());
      } else if (v.is_number_float()) {
        params[k] = text::FormatFloat(v.get<double>());
      } else if (v.is_boolean()) {
        params[k] = v.get<bool>() ? "true" : "false";
      } else {
        params[k] = v.dump();
      }
    }
  }
  HostList list;
  Reply r = c_->MakeRequest("GET", "/hosts", &params, Body::Json(std::string("{}")), RecordInto(&list));
  return {std::move(r), list.Data ? std::move(*list.Data) : std::vector<Host>()};
}

ReplyOf<Host> HostsService::Create(const Host& host) {
  Host created;
  Reply r = c_->MakeRequest("POST", "/hosts", nullptr, RecordBody(host), RecordInto(&created));
  return {std::move(r), std::move(created)};
}

ReplyOf<HostAgentsResponse> HostsService::RegisterMultiple(const HostAgentsRequest& request) {
  HostAgentsResponse registered;
  Reply r = c_->MakeRequest("PUT", "/hosts?multi=true", nullptr, RecordBody(request), RecordInto(&registered));
  return {std::move(r), std::move(registered)};
}

Reply HostsService::ModifyTags(uint64_t host, const TagsPayload& tags) {
  return c_->MakeRequest("PUT", HostPath(host, "/tags"), nullptr, RecordBody(tags), {});
}

Reply HostsService::Delete(uint64_t host) { return c_->MakeRequest("DELETE", HostPath(host), nullptr, {}, {}); }

ReplyOf<StringMap> HostsService::GetConfig(uint64_t host) {
  StringMap config;
  Reply r = c_->MakeRequest("GET", HostPath(host, "/config"), nullptr, {}, MapInto(&config));
  return {std::move(r), std::move(config)};
}

Reply HostsService::PutConfig(uint64_t host, const StringMap& config) {
  return c_->MakeRequest("PUT", HostPath(host, "/config"), nullptr, JsonBody(config), {});
}

ReplyOf<StringMap> HostsService::GetCredentials(uint64_t host, const std::string& type) {
  if (type.empty()) return {Reply{nullptr, Error::New("empty host type")}, {}};
  StringMap creds;
  Reply r = c_->MakeRequest("GET", HostPath(host, "/credentials?type=" + type), nullptr,
                            Body::Json(std::string("{}")), MapInto(&creds));
  return {std::move(r), std::move(creds)};
}

Reply HostsService::SetCredentials(uint64_t host, const std::string& type, const StringMap& creds) {
  if (type.empty()) return Reply{nullptr, Error::New("empty host type")};
  return c_->MakeRequest("PUT", HostPath(host, "/credentials?type=" + type), nullptr, JsonBody(creds), {});
}

Reply HostsService::ModifyProperties(uint64_t host, const nlohmann::json& properties) {
  text::Writer w;
  w.Value(properties);
  return c_->MakeRequest("PUT", HostPath(host), nullptr, Body::Json(w.Finish()), {});
}

Reply HostsService::ReportVariables(uint64_t host, const StringMap& variables) {
  return c_->MakeRequest("PUT", HostPath(host, "/variables"), nullptr, JsonBody(variables), {});
}

ReplyOf<uint64_t> HostsService::SetCluster(uint64_t host, const std::string& name) {
  text::Writer w;
  w.BeginObject();
  w.Key("name");
  w.String(std::string(text::TrimSpace(name)));
  w.EndObject();
  std::map<std::string, int64_t> out;
  Reply r = c_->MakeRequest("PUT", HostPath(host, "/cluster"), nullptr, Body::Json(w.Finish()), IntMapInto(&out));
  uint64_t cluster = 0;
  if (r.err) return {std::move(r), cluster};
  if (!r.response) {
    r.err = Error::New("no payload");
  } else if (r.response->StatusCode() != 200) {
    r.err = Error::New("unexpected http status");
  } else if (auto it = out.find("cluster"); it == out.end() || it->second < 0) {
    r.err = Error::New("cluster field invalid or not present");
  } else {
    cluster = static_cast<uint64_t>(it->second);
  }
  return {std::move(r), cluster};
}

}  // namespace bp::api
