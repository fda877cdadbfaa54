#pragma once
// How each option source turns its raw input into option texts: the environment-variable names
// and the configuration-file member values (json_document.h). Pure functions; Config::Parse uses
// them.
#include <optional>
#include <string>
#include <string_view>

#include "runtime/options/json_document.h"

namespace bp::options {

// "BP" + "_" + "host-id" -> "BP_HOST_ID".
std::string EnvVariableName(std::string_view prefix, std::string_view option);

// For "NAME=value" whose NAME starts with prefix + "_": the option name (rest, lower-cased, "_"
// as "-"). nullopt for any other variable.
std::optional<std::string> OptionNameFromEnv(std::string_view prefix, std::string_view variable);

}  // namespace bp::options
