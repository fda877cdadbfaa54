/*
 * Checks that the service answers, and fetches the wait types to exclude together with how long
 * that list may be kept. The probes are HEAD requests that succeed only with status 200. The list
 * is decoded from the reply body and its lifetime from a reply header, with one day as the
 * fallback.
 */
#include "service/queries_service.h"

#include "core/gojson.h"
#include "service/api_client.h"

namespace bp::api {

Reply PingService::Head(const std::string& path) {
  Reply r = c_->MakeRequest("HEAD", path, nullptr, {}, {});
  if (!r.err && r.response && r.response->StatusCode() != 200) {
    r.err = Error::New("HTTP Status Code: " + r.response->Status());
  }
  return r;
}

Reply PingService::Ping() { return Head("/ping"); }
Reply PingService::AuthPing() { return Head("/ping?auth=1"); }

ReplyOf<WaitTypeExclusionsResult> QueriesService::GetWaitTypeExclusions(const WaitTypeParams& p) {
  Params params{{"hostType", p.HostType}, {"dbName", p.DBName}, {"dbVersion", p.DBVersion}};
  ReplyOf<WaitTypeExclusionsResult> r;
  // The decoder fills the result through this pointer while MakeRequest runs, so r must stay in
  // place until then.
  auto* out = &r.value.exclusions;
  static_cast<Reply&>(r) = c_->MakeRequest("GET", "/queries/waits/exclusions", &params, {},
                                           Into::Json([out](std::string_view body) -> Error {
                                             auto j = gojson::Parse(body);
                                             if (!j.ok()) return j.error();
                                             gojson::FieldReader fr(*j, "WaitTypeExclusions");
                                             std::optional<std::vector<std::string>> data;
                                             fr.StringList("data", data);
                                             if (data) *out = std::move(*data);
                                             return fr.error();
                                           }));
  if (r.err) {
    // A failed call reports a period of 0, never the one-day default.
    r.value.refresh_seconds = 0;
    return r;
  }
  r.value.refresh_seconds = 86400;
  std::string h = r.response ? r.response->http.Header("X-BP-Wait-Exclusion-Refresh") : std::string();
  if (h.starts_with("max-age=")) {
    auto n = go::ParseInt(h.substr(8));
    std::string digits = h.substr(8);
    // Requiring digits alone rules out signs and trailing text: "max-age=3600" gives 3600, while
    // "max-age=+60", "max-age=60, private", "max-age=0" and "max-age=4294967296" keep 86400.
    bool decimal = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    if (decimal && n.ok() && *n > 0 && *n <= UINT32_MAX) r.value.refresh_seconds = static_cast<uint32_t>(*n);
  }
  return r;
}

}  // namespace bp::api
