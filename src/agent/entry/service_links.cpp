/*
 * Copies each entry of the current configuration into one API report and hands it to the client;
 * only the error of the call comes back to the caller.
 */
#include "agent/entry/service_links.h"

#include "service/api/records.h"

namespace bp::entry {

Error ReportCurrentConfig(api::Client& client, uint64_t host, const std::string& agent, const options::CurrentOptions& current) {
  api::ConfigData data;
  data.Elems.emplace();
  for (const auto& [name, opt] : current) {
    api::ConfigElem e;
    e.Value = opt.Value;
    e.Source = opt.Source;
    e.Sensitive = opt.Sensitive;
    (*data.Elems)[name] = std::move(e);
  }
  return client.Agents.ReportConfig(host, agent, data).err;
}

}  // namespace bp::entry
