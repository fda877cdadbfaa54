#pragma once
// The configuration report of the start-up to the monitoring service. Safe from any task, as
// the API client is.
#include <cstdint>
#include <memory>
#include <string>

#include "agent/entry/options.h"
#include "core/error.h"
#include "runtime/options/config.h"
#include "service/api/client.h"

namespace bp::entry {

// Every entry of the current configuration as one element (value, source, sensitive) of the
// report; the service layer masks the secrets before anything is sent.
Error ReportCurrentConfig(api::Client& client, uint64_t host, const std::string& agent, const options::CurrentOptions& current);

}  // namespace bp::entry
