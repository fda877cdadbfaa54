#include "runtime/options/sources.h"

#include <cstring>

#include "core/text/gotext.h"
#include "core/process_exit.h"
#include "core/redact.h"
#include "core/split.h"
#include "core/text/ascii.h"
#include "platform/os/small_file.h"
#include "platform/os/process_io.h"
#include "runtime/options/config.h"
#include "runtime/options/json_document.h"

namespace bp::options {

std::string EnvVariableName(std::string_view prefix, std::string_view option) {
  std::string s(prefix);
  s += '_';
  for (char c : option) {
    if (c == '-') {
      s += '_';
    } else {
      s += text::UpperAscii(c);
    }
  }
  return s;
}

std::optional<std::string> OptionNameFromEnv(std::string_view prefix, std::string_view variable) {
  std::string head(prefix);
  head += '_';
  size_t eq = variable.find('=');
  std::string_view name = variable.substr(0, eq);
  if (name.substr(0, head.size()) != head) return std::nullopt;
  std::string option;
  for (char c : name.substr(head.size())) {
    if (c == '_') {
      option += '-';
    } else {
      option += text::LowerAscii(c);
    }
  }
  return option;
}

namespace {

// Go's json.Unmarshal words where they are short and clear; the parser's own position otherwise.
std::string JsonDecodeError(const std::string& content, const nlohmann::json::exception& e) {
  bool blank = content.find_first_not_of(" \t\r\n") == std::string::npos;
  if (blank) return "unexpected end of JSON input";
  return JsonErrorText(e);
}

std::string JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    // The caller has already ruled out objects, so only the number types get here.
    default: return "number";
  }
}

}  // namespace


std::vector<std::string> Config::Environment() const {
  if (environment_set_) return environment_;
  return os::Environment();
}

void Config::WriteOutput(std::string_view text) const {
  if (out_) {
    out_(text);
    return;
  }
  // Written straight to the descriptor: the process ends with _exit right after, which would
  // lose anything still in a stdio buffer.
  os::WriteStdout(text);
}

Error Config::ParseCommandLine(const std::vector<std::string>& args, const char* source) {
  size_t i = 0;
  std::vector<std::string> parsed;
  Error err;
  while (i < args.size()) {
    const std::string& s = args[i];
    // The first argument that is not an option, a lone "-" included, ends parsing without an
    // error; it and the rest are ignored.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err = Error::New("bad flag syntax: " + s);
      break;
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first "=" separates, so "-a=b=c" sets a to "b=c", and "-a=" counts as a given,
    // empty value.
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      err = Error::New("flag provided but not defined: -" + name);
      break;
    }
    OptionValue* v = it->second.value;
    if (v->IsBoolFlag()) {
      // A boolean never takes the next argument: "-x false" sets x to true, and "false" then ends
      // parsing. Turning it off needs "-x=false".
      if (Error e = v->Set(has_value ? value : "true")) {
        err = Error::New(has_value ? "invalid boolean value " + text::Quote(value) + " for -" + name + ": " + e.message()
                                   : "invalid boolean flag " + name + ": " + e.message());
        break;
      }
    } else {
      // The next argument is taken whatever it looks like, so in "-name -x" the value is "-x".
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) {
        err = Error::New("flag needs an argument: -" + name);
        break;
      }
      if (Error e = v->Set(value)) {
        err = Error::New("invalid value " + text::Quote(value) + " for flag -" + name + ": " + e.message());
        break;
      }
    }
    // Reached only after Set succeeded, so a rejected option is not marked as given on the command
    // line.
    actual_.insert(name);
    parsed.push_back(name);
  }
  // Options parsed before an error still count as set, as with the flag package.
  for (const auto& name : parsed) {
    // An option whose text is empty gets no source here, yet stays in actual_, so a configuration
    // file still cannot replace it.
    if (!options_.at(name).value->String().empty()) sources_[name] = source;
  }
  // The texts quote what was given, which may be an address with a password.
  if (err) return Error::New(RedactURLPasswords(err.message()));
  return err;
}

Error Config::ApplyEnvironment() {
  std::map<std::string, std::string> values;
  for (const auto& var : Environment()) {
    auto name = OptionNameFromEnv(EnvPrefix, var);
    if (!name) continue;
    size_t eq = var.find('=');
    // When two variables map to the same option name, the later one in the environment list wins.
    values[*name] = eq == std::string::npos ? std::string() : var.substr(eq + 1);
  }
  (void)ApplyWithSource(kSourceEnviron, values);  // a bad variable stops nothing
  return Error();
}

Error Config::ApplyConfigFiles() {
  // Read before the loop because a file may itself hold "config-file", which would change the
  // recorded source while later files are still to be judged by it.
  const std::string list_source = SourceOf("config-file");
  const bool named_by_user = list_source == kSourceCmdline || list_source == kSourceArgs || list_source == kSourceEnviron;
  for (std::string_view piece : Split(ConfigFile, ",")) {
    const std::string path(piece);
    Result<std::string> read = os::ReadSmallFile(path);
    if (!read.ok()) {
      const std::string& code = read.error().code();
      if (code == os::kOpenFailed) {
        if (named_by_user) return Error::New(RedactURLPasswords(read.error().message()));
        continue;
      }
      // A file that opens but cannot be read is skipped; one that would never end, block or
      // take the memory (a FIFO, a device, a huge file) is an error, whoever named it.
      if (code == os::kReadFailed) continue;
      return Error::New(RedactURLPasswords(read.error().message()));
    }
    const std::string& content = *read;
    nlohmann::json doc;
    try {
      doc = ParseJsonDocument(content);
    } catch (const nlohmann::json::exception& e) {
      return Error::New(RedactURLPasswords(path + ": " + JsonDecodeError(content, e)));
    }
    if (!doc.is_object()) {
      return Error::New(RedactURLPasswords(path) + ": json: cannot unmarshal " + JsonTypeName(doc) +
                        " into Go value of type map[string]interface {}");
    }
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const std::string& name = it.key();
      if (actual_.count(name)) continue;
      if (!options_.count(name)) continue;  // not an option of this program
      std::string text = JsonMemberText(it.value());
      // The first bad value ends the whole step: options already set from this or earlier files
      // keep their values, and later files are not read.
      if (Error e = SetOption(name, text)) {
        return Error::New(RedactURLPasswords(path + ": invalid value " + text::Quote(text) + " for option " + name + ": " +
                                             e.message()));
      }
      sources_[name] = kSourceCfgfile;
    }
  }
  return Error();
}

Error Config::Parse() { return ParseImpl(process_args_, kSourceCmdline); }

Error Config::Parse(const std::vector<std::string>& args) { return ParseImpl(args, kSourceArgs); }

Error Config::ParseImpl(const std::vector<std::string>& args, const char* source) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) return Error::New("invalid character in environment prefix: '='");

  // Check pass: errors of the command line and the files come before anything else happens, and
  // the version switches below see every value these sources set.
  {
    const std::string config_file_before = ConfigFile;
    Error e = ParseCommandLine(args, source);
    if (!e) {
      (void)ApplyEnvironment();  // a bad variable stops nothing
      e = ApplyConfigFiles();
    }
    if (e) return e;
    actual_.clear();
    sources_.clear();
    ConfigFile = config_file_before;
  }

  if (!ParameterStorePrefix.empty()) {
    const ParameterStoreMaker& maker = GetParameterStoreMaker();
    if (!maker) return Error::New("failed to create ssm client");
    auto made = maker();
    if (!made.ok()) return made.error();
    if (!*made) return Error::New("failed to create ssm client");
    parameter_store_ = std::move(*made);
  }

  if (Error e = ParseCommandLine(args, source)) return e;

  if (version_) {
    WriteOutput(Name + " version " + Version + "\n");
    ExitProcess(0);
    return Error();
  }
  if (build_version_) {
    WriteOutput(BuildVersion + "\n");
    ExitProcess(0);
    return Error();
  }

  (void)ApplyEnvironment();  // a bad variable stops nothing
  if (Error e = ApplyConfigFiles()) return e;

  if (parameter_store_) {
    auto values = parameter_store_->Read(ParameterStorePrefixes(ParameterStorePrefix));
    if (!values.ok()) return values.error();
    (void)ApplyWithSource(kSourceAwsps, *values);  // single bad options are ignored
  }

  if (help_json_) {
    UsageJSON();
    ExitProcess(0);
    return Error();
  }
  if (help_) {
    Usage(false);
    ExitProcess(0);
    return Error();
  }
  return Error();
}

// ---- Parameter Store seam ----

namespace {
// A function-local static is built on first use, so a maker can be installed even during static
// initialisation of another file.
ParameterStoreMaker& MakerSlot() {
  static ParameterStoreMaker maker;
  return maker;
}
}  // namespace

void SetParameterStoreMaker(ParameterStoreMaker maker) { MakerSlot() = std::move(maker); }
// The reference is to the slot itself, so a later SetParameterStoreMaker changes what a holder
// sees.
const ParameterStoreMaker& GetParameterStoreMaker() { return MakerSlot(); }

std::vector<std::string> ParameterStorePrefixes(const std::string& option_value) {
  std::vector<std::string> out;
  if (option_value.empty()) return out;
  for (std::string_view p : Split(option_value, ",")) {
    std::string piece(p);
    // The empty test must come first, since back() on an empty string is undefined. "/a,/b/" gives
    // "/a/" and "/b/"; an empty piece becomes "/".
    if (piece.empty() || piece.back() != '/') piece += '/';
    out.push_back(piece);
  }
  return out;
}

}  // namespace bp::options
