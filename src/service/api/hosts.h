#pragma once
// The host operations of the monitoring service, and the asserts and events services. Thin
// wrappers over the client's request engine; safe from any thread, as the client is.
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "service/api/types.h"
#include "service/api/json.h"

namespace bp::api {

class AssertsService {
 public:
  explicit AssertsService(Client* c) : c_(c) {}
  Reply Create(const std::vector<Assert>& asserts);

 private:
  Client* c_;
};

class EventsService {
 public:
  explicit EventsService(Client* c) : c_(c) {}
  // An empty Group is first set to "system" in the caller's record.
  Reply Create(Event& event);

 private:
  Client* c_;
};

class HostsService {
 public:
  explicit HostsService(Client* c) : c_(c) {}

  // Every member of every map is a query parameter (a later map's key replaces an earlier
  // one's); texts as they are, numbers in decimal, booleans as true / false.
  ReplyOf<std::vector<Host>> List(const std::vector<nlohmann::json>& filters);
  ReplyOf<Host> Create(const Host& host);
  ReplyOf<HostAgentsResponse> RegisterMultiple(const HostAgentsRequest& request);
  Reply ModifyTags(uint64_t host, const TagsPayload& tags);
  Reply Delete(uint64_t host);
  ReplyOf<StringMap> GetConfig(uint64_t host);
  Reply PutConfig(uint64_t host, const StringMap& config);
  // An empty credential type fails at once with "empty host type"; nothing is sent.
  ReplyOf<StringMap> GetCredentials(uint64_t host, const std::string& type);
  Reply SetCredentials(uint64_t host, const std::string& type, const StringMap& creds);
  Reply ModifyProperties(uint64_t host, const nlohmann::json& properties);
  Reply ReportVariables(uint64_t host, const StringMap& variables);
  // The cluster ID the service gives for a cluster name (surrounding blanks removed).
  ReplyOf<uint64_t> SetCluster(uint64_t host, const std::string& name);

 private:
  Client* c_;
};

}  // namespace bp::api
