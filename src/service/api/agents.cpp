#include "service/api/agents.h"

#include "core/text/json.h"
#include "service/api/client.h"
#include "service/transport/url_text.h"

namespace bp::api {
namespace {

std::string AgentPath(uint64_t host, const std::string& agent, const std::string& rest) {
  return "/hosts/" + std::to_string(host) + "/agents/" + agent + rest;
}

Body EmptyObject() { return Body::Json(std::string("{}")); }

}  // namespace

ReplyOf<AgentsService::AgentListResult> AgentsService::List(uint64_t host, const std::string& bin_set) {
  std::string path = "/hosts/" + std::to_string(host) + "/agents";
  if (!bin_set.empty()) path += "?" + EncodeForm({{"binSet", bin_set}});
  AgentList list;
  Reply r = c_->MakeRequest("GET", path, nullptr, {}, RecordInto(&list));
  AgentListResult listed;
  if (list.Data) listed.agents = std::move(*list.Data);
  listed.expires = list.Expires;
  return {std::move(r), std::move(listed)};
}

ReplyOf<StringMap> AgentsService::Put(uint64_t host, const std::vector<Agent>& agents) {
  StringMap answer;
  Reply r = c_->MakeRequest("PUT", "/hosts/" + std::to_string(host) + "/agents", nullptr, RecordBody(agents),
                            MapInto(&answer));
  return {std::move(r), std::move(answer)};
}

Reply AgentsService::CheckIn(uint64_t host, const std::string& agent, const AgentStatus& status) {
  return c_->MakeRequest("POST", AgentPath(host, agent, "/checkin"), nullptr, RecordBody(status), {});
}

Reply AgentsService::PublishFeatures(uint64_t host, const std::string& agent,
                                     const std::vector<AgentFeature>& features) {
  return c_->MakeRequest("POST", AgentPath(host, agent, "/features"), nullptr, RecordBody(features), {});
}

ReplyOf<std::vector<Command>> AgentsService::ListCommands(uint64_t host, const std::string& agent) {
  CommandContainer box;
  Reply r = c_->MakeRequest("GET", AgentPath(host, agent, "/commands"), nullptr, {}, RecordInto(&box));
  return {std::move(r), box.Data ? std::move(*box.Data) : std::vector<Command>()};
}

Reply AgentsService::UpdateCommand(uint64_t host, const std::string& agent, const Command& command) {
  return c_->MakeRequest("PUT", AgentPath(host, agent, "/commands/" + std::to_string(command.Id)), nullptr,
                         RecordBody(command), {});
}

ReplyOf<StringMap> AgentsService::ReportConfig(uint64_t host, const std::string& agent, const ConfigData& config) {
  ConfigData copy = config;
  if (copy.Elems) {
    for (auto& [name, elem] : *copy.Elems) {
      if (!elem.Value || elem.Value->empty()) continue;
      if (name.starts_with("secret-") || elem.Sensitive) {
        elem.Value = "secret";
      } else if (name == "proxy-uri" || name == "security-gateway" || name == "api-uri") {
        elem.Value = transport::RedactPassword(*elem.Value);
      }
    }
  }
  StringMap answer;
  Reply r = c_->MakeRequest("PUT", AgentPath(host, agent, "/config/current?version=1"), nullptr, RecordBody(copy),
                            MapInto(&answer));
  return {std::move(r), std::move(answer)};
}

ReplyOf<StringMap> AgentsService::SetConfig(uint64_t host, const std::string& agent, const StringMap& config) {
  StringMap answer;
  Reply r = c_->MakeRequest("PUT", AgentPath(host, agent, "/config"), nullptr, JsonBody(config), MapInto(&answer));
  return {std::move(r), std::move(answer)};
}

ReplyOf<StringMap> AgentsService::GetConfig(uint64_t host, const std::string& agent) {
  StringMap config;
  Reply r = c_->MakeRequest("GET", AgentPath(host, agent, "/config"), nullptr, EmptyObject(), MapInto(&config));
  return {std::move(r), std::move(config)};
}

ReplyOf<StringMap> AgentsService::GetCurrentConfig(uint64_t host, const std::string& agent) {
  StringMap config;
  Reply r =
      c_->MakeRequest("GET", AgentPath(host, agent, "/config/current"), nullptr, EmptyObject(), MapInto(&config));
  return {std::move(r), std::move(config)};
}

Reply AgentsService::SendLog(uint64_t host, const std::string& agent, int64_t log_id, std::string bytes) {
  Stream s{std::move(bytes), "text/plain", "", true};
  return c_->MakeRequest("POST", AgentPath(host, agent, "/log?id=" + std::to_string(log_id)), nullptr,
                         Body::Raw(std::move(s)), {});
}

Reply AgentsService::SendProfile(uint64_t host, const std::string& agent, const std::string& profile,
                                 std::string_view bytes) {
  text::Writer w;
  w.Bytes(bytes);
  return c_->MakeRequest("POST", AgentPath(host, agent, "/profiles/" + profile), nullptr, Body::Json(w.Finish()), {});
}

ReplyOf<std::string> AgentsService::GetStorageValue(uint64_t host, const std::string& agent, const std::string& key) {
  std::string bytes;
  Reply r = c_->MakeRequest("GET", AgentPath(host, agent, "/storage/" + key), nullptr, {},
                            Into::Bytes(&bytes, "application/octet-stream"));
  return {std::move(r), std::move(bytes)};
}

Reply AgentsService::SetStorageValue(uint64_t host, const std::string& agent, const std::string& key,
                                     std::string bytes, uint32_t expiry_seconds) {
  Params params;
  if (expiry_seconds > 0) params["expires"] = std::to_string(expiry_seconds);
  Stream s{std::move(bytes), "application/octet-stream", "", false};
  return c_->MakeRequest("PUT", AgentPath(host, agent, "/storage/" + key), &params, Body::Raw(std::move(s)), {});
}

Reply AgentsService::DeleteStorageValue(uint64_t host, const std::string& agent, const std::string& key) {
  return c_->MakeRequest("DELETE", AgentPath(host, agent, "/storage/" + key), nullptr, {}, {});
}

}  // namespace bp::api
