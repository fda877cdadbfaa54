#pragma once
// The configuration start-up's first stretch: register every option, load every source, and
// handle the switches and required options that come before anything talks to the outside
// ("help-secret", "license", "log-level", "host-id", "api-token"). Runs once on the entry's task
// before any other task; every failure ends the process with its fixed message and exit code.
#include <string>
#include <vector>

#include "agent/options.h"
#include "runtime/config.h"

namespace bp::agent {

// The text printed by "license".
extern const char* const kLicenseText;

// Registers the three option tables into cfg (after its identity) and parses all sources, with
// `args` as the command line after the program name. Returns only when the agent may go on:
// the options are loaded, the log level is set, "host-id" and "api-token" are present.
void ConfigInit(Config& cfg, AgentOptions& o, const std::vector<std::string>& args);

}  // namespace bp::agent
