#pragma once
// The shared AWS credentials and config files (INI form) and the profile they describe.
// Pure reading; thread-safe. Values are never logged by this layer: they may be secret keys.
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/aws/environment.h"

namespace bp::aws {

using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// Sections "[name]" with "key = value" lines; "#" and ";" start comments at the line start;
// keys are lower-cased, values trimmed; lines indented under a key (nested settings) are skipped.
IniSections ParseIni(std::string_view text);

struct SharedFiles {
  std::string credentials_path;  // AWS_SHARED_CREDENTIALS_FILE, else $HOME/.aws/credentials
  std::string config_path;       // AWS_CONFIG_FILE, else $HOME/.aws/config
  std::string profile;           // AWS_PROFILE, else "default"
};
SharedFiles SharedFilePaths(const Env& env);

// The profile's settings: the credentials file's "[name]" over the config file's
// "[profile name]" (or "[default]"). Missing files read as empty; found tells whether either
// file had the profile at all.
struct Profile {
  std::map<std::string, std::string> values;
  bool found = false;
  std::string Get(const std::string& key) const;
};
Profile LoadProfile(const SharedFiles& files);

}  // namespace bp::aws
