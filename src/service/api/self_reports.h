#pragma once
// The service side of the agent's reports about itself: the API traffic totals that the
// self-metrics read, and the upload of self-profiles. The runtime's reporters cannot see the
// API client; the entry hands them these.
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/profiling/profiling.h"
#include "runtime/selfmetrics/self_metrics.h"
#include "service/api/client.h"

namespace bp::api {

// Reads GetStats: the sums over every client of the process, under the package lock.
selfmetrics::TrafficSource ApiTrafficSource();

// POSTs each profile to "/hosts/<host>/agents/<agent>/profiles/<type>" as a base64 JSON string;
// the reply's error (transport or status) is the upload's.
profiling::Uploader ProfileUploader(std::shared_ptr<Client> client, uint64_t host, std::string agent);

}  // namespace bp::api
