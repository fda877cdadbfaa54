/*
 * Finds the shared AWS files, parses them and merges one profile out of both. SharedFilePaths
 * settles the paths and profile name, and LoadProfile reads and parses the files anew on each
 * call. A file that cannot be opened raises no error: it simply adds nothing.
 */
#include "platform/aws/shared_config.h"

#include "core/text/ascii.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace bp::aws {
namespace {

bool ReadFile(const std::string& path, std::string& out) {
  if (path.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

IniSections ParseIni(std::string_view text) {
  IniSections out;
  std::string section;
  bool in_section = false;
  size_t pos = 0;
  // <= admits the empty piece after a final newline, which is skipped as blank; pos then passes
  // the size and the loop ends.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view raw = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Noted before the trim below removes the evidence.
    bool indented = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
    std::string line = std::string(text::TrimSpace(raw));
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string::npos) {
        // Keys after an unclosed header are dropped rather than added to the section before it.
        in_section = false;
        continue;
      }
      section = std::string(text::TrimSpace(std::string_view(line).substr(1, close - 1)));
      in_section = true;
      // Creates the section even when no keys follow, so LoadProfile still finds it. A repeated
      // header adds to the same section.
      out[section];
      continue;
    }
    if (!in_section || indented) continue;
    // Splits at the first "=", so a value may contain more of them: "k = a=b" gives "a=b".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = text::LowerAscii(text::TrimSpace(std::string_view(line).substr(0, eq)));
    out[section][key] = std::string(text::TrimSpace(std::string_view(line).substr(eq + 1)));
  }
  return out;
}

SharedFiles SharedFilePaths(const Env& env) {
  SharedFiles f;
  const std::string home = Getenv(env, "HOME");
  f.credentials_path = Getenv(env, "AWS_SHARED_CREDENTIALS_FILE");
  if (f.credentials_path.empty() && !home.empty()) f.credentials_path = home + "/.aws/credentials";
  f.config_path = Getenv(env, "AWS_CONFIG_FILE");
  if (f.config_path.empty() && !home.empty()) f.config_path = home + "/.aws/config";
  f.profile = Getenv(env, "AWS_PROFILE");
  if (f.profile.empty()) f.profile = "default";
  return f;
}

// Keys are stored in lower case, so ask in lower case. Missing and empty values look the same.
std::string Profile::Get(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

Profile LoadProfile(const SharedFiles& files) {
  Profile p;
  std::string text;
  if (ReadFile(files.config_path, text)) {
    IniSections ini = ParseIni(text);
    // "[profile default]" wins over "[default]". For other names a plain "[name]" in the config
    // file is not accepted.
    auto it = ini.find("profile " + files.profile);
    if (it == ini.end() && files.profile == "default") it = ini.find("default");
    if (it != ini.end()) {
      p.found = true;
      p.values = it->second;
    }
  }
  if (ReadFile(files.credentials_path, text)) {
    IniSections ini = ParseIni(text);
    auto it = ini.find(files.profile);
    if (it != ini.end()) {
      p.found = true;
      // Merged key by key: a region given just in the config file survives beside keys from the
      // credentials file.
      for (const auto& [k, v] : it->second) p.values[k] = v;
    }
  }
  return p;
}

}  // namespace bp::aws
