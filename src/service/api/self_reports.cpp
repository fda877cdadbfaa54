/*
 * Wraps the API client in two callables for the agent's self-reporting: one takes a fresh traffic
 * snapshot per call, the other sends a profile and passes back only the error.
 */
#include "service/api/self_reports.h"

namespace bp::api {

selfmetrics::TrafficSource ApiTrafficSource() {
  return [] {
    TrafficStats s = GetStats();
    return selfmetrics::ApiTraffic{s.requests, s.bytes, std::move(s.by_key)};
  };
}

profiling::Uploader ProfileUploader(std::shared_ptr<Client> client, uint64_t host, std::string agent) {
  // The closure shares ownership, so the client lives as long as the uploader.
  return [client = std::move(client), host, agent = std::move(agent)](const std::string& type,
                                                                        std::string_view bytes) {
    return client->Agents.SendProfile(host, agent, type, bytes).err;
  };
}

}  // namespace bp::api
