#include "service/api/queries.h"

#include "core/text/json.h"
#include "service/api/client.h"
#include "service/api/json.h"

namespace bp::api {

Reply PingService::Head(const std::string& path) {
  Reply r = c_->MakeRequest("HEAD", path, nullptr, {}, {});
  // An error from the request itself is kept; the status is judged only when there is a response
  // and no earlier error.
  if (!r.err && r.response && r.response->StatusCode() != 200) {
    r.err = Error::New("HTTP Status Code: " + r.response->Status());
  }
  return r;
}

Reply PingService::Ping() { return Head("/ping"); }
Reply PingService::AuthPing() { return Head("/ping?auth=1"); }

Reply MetricsService::AddSeries(const std::vector<HostMetrics>& series) {
  return c_->MakeRequest("POST", "/metrics/series", nullptr, RecordBody(series), {});
}

Reply MetricsService::AddSeriesCompressed(std::string gzipped_json) {
  Stream s{std::move(gzipped_json), "application/json", "gzip", false};
  return c_->MakeRequest("POST", "/metrics/series", nullptr, Body::Raw(std::move(s)), {});
}

Result<std::string> MetricsService::GetSeriesCompressed(const std::vector<HostMetrics>& series) const {
  auto json = Encode(series);
  if (!json.ok()) return json.error();
  return Gzip(*json, c_->compression_level());
}

std::pair<std::vector<HostMetrics>, Error> MetricsService::UncompressSeries(std::string_view gzipped) const {
  auto json = Gunzip(gzipped);
  if (!json.ok()) return {{}, json.error()};
  auto v = text::Parse(*json);
  if (!v.ok()) return {{}, v.error()};
  std::vector<HostMetrics> out;
  // JSON null counts as an empty list without an error, unlike other kinds that are not arrays.
  if (v->is_null()) return {out, {}};
  if (!v->is_array()) return {{}, Error::New("json: cannot unmarshal " + text::JsonKind(*v) + " into Go value of type []HostMetrics")};
  for (const auto& e : *v) {
    HostMetrics m;
    // One bad element drops the elements already read, so a caller never gets part of a list.
    if (Error err = Read(e, m)) return {{}, err};
    out.push_back(std::move(m));
  }
  return {std::move(out), {}};
}

Reply QueriesService::Create(const Query& query) {
  return c_->MakeRequest("POST", "/queries", nullptr, RecordBody(query), {});
}

Reply QueriesService::BulkCreate(const std::vector<Query>& queries) {
  return c_->MakeRequest("PUT", "/queries", nullptr, RecordBody(queries), {});
}

Reply QueriesService::AddSamples(const std::vector<QuerySample>& samples) {
  return c_->MakeRequest("POST", "/queries/samples", nullptr, RecordBody(samples), {});
}

ReplyOf<std::vector<QuerySample>> QueriesService::ListSamples(const SampleFilter& f) {
  Params params;
  params["query"] = std::to_string(f.Query);
  std::string hosts;
  for (size_t i = 0; i < f.Hosts.size(); ++i) hosts += (i ? "," : "") + std::to_string(f.Hosts[i]);
  params["host"] = hosts;
  params["from"] = std::to_string(f.From);
  params["until"] = std::to_string(f.Until);
  if (f.NestText) params["nest"] = "text";
  if (f.Limit > 0) params["limit"] = std::to_string(f.Limit);
  std::vector<QuerySample> samples;
  Reply r = c_->MakeRequest("GET", "/queries/samples", &params, {}, ListInto(&samples));
  return {std::move(r), std::move(samples)};
}

Reply QueriesService::AddDeadlocks(const std::vector<Deadlock>& deadlocks) {
  return c_->MakeRequest("PUT", "/queries/deadlocks", nullptr, RecordBody(deadlocks), {});
}

ReplyOf<HostID> InstallTokensService::GetHostID() {
  HostID id;
  Reply r = c_->MakeRequest("GET", "/installtokens", nullptr, {}, RecordInto(&id));
  if (!r.err) {
    if (id.Hash.empty()) {
      r.err = Error::New("invalid API response: blank Hash");
    } else if (id.Hash == c_->token() && id.ID != 0) {
      r.err = Error::New("invalid API response: expected ID=0 for invariant token");
    } else if (id.Env == 0) {
      r.err = Error::New("invalid API response: expected Env>0");
    }
  }
  // The fields go back beside any error too.
  return {std::move(r), std::move(id)};
}

ReplyOf<WaitTypeExclusionsResult> QueriesService::GetWaitTypeExclusions(const WaitTypeParams& p) {
  Params params{{"hostType", p.HostType}, {"dbName", p.DBName}, {"dbVersion", p.DBVersion}};
  WaitTypeExclusionsResult out;
  auto* list = &out.exclusions;
  Reply r = c_->MakeRequest("GET", "/queries/waits/exclusions", &params, {},
                            Into::Json([list](std::string_view body) -> Error {
                              auto j = text::Parse(body);
                              if (!j.ok()) return j.error();
                              WaitTypeExclusions w;
                              Error e = Read(*j, w);
                              if (w.Data) *list = std::move(*w.Data);
                              return e;
                            }));
  // A failed call goes back with the refresh period 0 beside its error.
  if (r.err) {
    out.refresh_seconds = 0;
    return {std::move(r), std::move(out)};
  }
  out.refresh_seconds = 86400;
  std::string h = r.response ? r.response->http.Header("X-BP-Wait-Exclusion-Refresh") : std::string();
  if (h.starts_with("max-age=")) {
    auto n = text::ParseInt(h.substr(8));
    std::string digits = h.substr(8);
    bool decimal = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    if (decimal && n.ok() && *n > 0 && *n <= UINT32_MAX) out.refresh_seconds = static_cast<uint32_t>(*n);
  }
  return {std::move(r), std::move(out)};
}

}  // namespace bp::api
