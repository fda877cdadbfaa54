#pragma once
// The configuration start-up, a fixed list of steps. Its first stretch registers every option,
// loads every source, and handles the switches and required options that come before anything
// talks to the outside ("help-secret", "license", "log-level", "host-id", "api-token"); the rest
// turns the options into the agent's environment. Runs once on the entry's task before any
// other task; every failure ends the process with its fixed message and exit code.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/entry/options.h"
#include "core/error.h"
#include "core/ticker.h"
#include "runtime/options/config.h"
#include "runtime/process/graceful_exit.h"
#include "service/api/client.h"

namespace bp::entry {

// The text printed by "license".
extern const char* const kLicenseText;

// Registers the three option tables into cfg (after its identity) and parses all sources, with
// `args` as the command line after the program name. Returns only when the agent may go on:
// the options are loaded, the log level is set, "host-id" and "api-token" are present.
void LoadOptions(options::Config& cfg, AgentOptions& o, const std::vector<std::string>& args);

// What the rest of the start-up hands to, or asks of, the parts wired by the entry. The entry
// sets every one; an empty function skips its step.
struct StartupLinks {
  // The orderly stop, run by the signal listener.
  process::Cleanup cleanup;
  // Sends the shutdown event; given the client and the host ID by the start-up.
  std::function<void(api::Client&, uint64_t host, const std::string& message)> send_shutdown_event;
  // Reports the current configuration (step "configuration report").
  std::function<Error(api::Client&, uint64_t host, const std::string& agent, const options::CurrentOptions&)> report_config;
  // Starts the self-profiling task with the "profiling" value; called only when it is set.
  std::function<void(api::Client&, uint64_t host, const std::string& agent, const std::string& value)> start_profiler;
  // The check-in set-up, the first check-in and the "Agent Startup" event, each waiting.
  std::function<void(api::Client&, uint64_t host, const options::Config&)> check_in;
  // Makes the tag syncer on its subscription; then, when there are host tags, sends them once.
  std::function<void(api::Client&, uint64_t host, std::shared_ptr<Subscriber>, const std::string& mode,
                     const std::vector<std::string>& host_tags)>
      start_tag_syncer;
};

// The whole configuration start-up, as a list of steps each of which either succeeds or ends the
// process with its message and status: the first stretch above, then the service client,
// network, remote configuration, log destination, lock, signal listener, reports, check-in and
// the settings of later stages, ending with the process-wide ticker and the tag syncer. Returns
// the API client.
std::shared_ptr<api::Client> ConfigInit(options::Config& cfg, AgentOptions& o, const std::vector<std::string>& args,
                                        const StartupLinks& links);

}  // namespace bp::entry
