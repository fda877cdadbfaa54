/*
 * Fills the option table in a fixed order, parses once, then acts on the parsed values. The
 * identity comes first because the later step refuses a config without a name, and all options are
 * registered before the parse that fills them.
 */
#include "agent/config_startup.h"

#include <algorithm>

#include "core/process_exit.h"
#include "runtime/fatal.h"
#include "runtime/log.h"
#include "runtime/panic.h"

namespace bp::agent {

const char* const kLicenseText =
    "bp-docdb-metrics terms of use\n"
    "\n"
    "You may run this program to monitor database instances that you operate or are allowed to\n"
    "monitor, and to send what it measures to a monitoring service you have an account with.\n"
    "You may not use it to reach systems you have no right to reach.\n"
    "\n"
    "The program is provided \"as is\", without warranty of any kind, express or implied,\n"
    "including fitness for a particular purpose. In no event shall its authors be liable for any\n"
    "claim, damages or other liability arising from its use.\n";

namespace {

// The metrics-agent part: its table, then the database-agent part, which parses.
void MetricAgentConfigInit(Config& cfg, AgentOptions& o, const std::vector<std::string>& args) {
  // The process random source draws from the operating system, so it needs no seed here.
  if (cfg.Name.empty()) throw Panic("Config not set");
  RegisterMetricAgentOptions(cfg, o);

  RegisterDBAgentOptions(cfg, o);
  cfg.SetProcessArgs(args);
  if (Error e = cfg.Parse()) log::Fatal(e.message());
  // The two print-and-exit switches come before the required options are checked, so they work
  // without a host ID or token. The returns stop the checks from running should ExitProcess come
  // back.
  if (o.help_secret) {
    cfg.Usage(true);
    ExitProcess(0);
    return;
  }
  if (o.license) {
    cfg.WriteOutput(kLicenseText);
    ExitProcess(0);
    return;
  }
  // Out-of-range levels are pulled to the nearest end, so 20 becomes 8 and -5 becomes -1.
  log::SetLevel(static_cast<log::LogLevel>(std::clamp<int64_t>(o.log_level, -1, 8)));
  if (o.host_id == 0) log::Fatal("host-id flag required.");

  if (o.api_token.empty()) Fatalln(3, "api-token flag required.");
}

}  // namespace

void ConfigInit(Config& cfg, AgentOptions& o, const std::vector<std::string>& args) {
  InitIdentity(cfg);
  RegisterDocDBOptions(cfg, o);
  MetricAgentConfigInit(cfg, o, args);
}

}  // namespace bp::agent
