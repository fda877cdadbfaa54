#pragma once
// The process-wide option registry: typed options with Go flag semantics, the program's identity,
// the hidden and sensitive sets and the source that set each option. It is filled and parsed on
// the start-up task before any working task starts; nothing here takes a lock, so every call must
// happen before other tasks read the option variables.
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "runtime/options/parameter_store.h"

namespace bp::options {

// A value an option is bound to: set from a text, give the printed form.
class OptionValue {
 public:
  virtual ~OptionValue() = default;
  // On failure the value must stay as it was (StringSlice's "empty list" is the one exception).
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean option alone on the command line means true.
  virtual bool IsBoolFlag() const { return false; }
};

// A comma-separated list of texts; empty pieces are dropped, blanks are kept.
class StringSlice : public OptionValue {
 public:
  StringSlice() = default;
  StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}  // NOLINT
  Error Set(std::string_view text) override;
  std::string String() const override;
  const std::vector<std::string>& Items() const { return items_; }
  bool Empty() const { return items_.empty(); }
  void Assign(std::vector<std::string> items) { items_ = std::move(items); }

 private:
  std::vector<std::string> items_;
};

// One text out of a closed set; a text outside it is refused and the choice kept.
class StringChoose : public OptionValue {
 public:
  StringChoose(std::string def, std::vector<std::string> others);
  Error Set(std::string_view text) override;
  std::string String() const override { return choice_; }
  bool Is(std::string_view text) const { return choice_ == text; }

 private:
  std::set<std::string> allowed_;
  std::string choice_;
};

StringChoose NewStringChoose(std::string def, std::vector<std::string> others);

// Source names recorded for each option.
inline constexpr const char* kSourceCmdline = "cmdline";
inline constexpr const char* kSourceArgs = "args";
inline constexpr const char* kSourceEnviron = "environ";
inline constexpr const char* kSourceCfgfile = "cfgfile";
inline constexpr const char* kSourceAwsps = "awsps";
inline constexpr const char* kSourceApi = "api";

struct CurrentOption {
  std::string Value;  // printed form, URL passwords masked
  std::string Source;
  bool Sensitive = false;
  friend bool operator==(const CurrentOption&, const CurrentOption&) = default;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

namespace detail {
template <class T>
inline constexpr bool kUnsupportedOptionType = false;
}

class Config {
 public:
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Identity, filled by the start-up before Init.
  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string ConfigFile;  // bound to "config-file"
  std::string EnvPrefix;
  std::string ParameterStorePrefix;  // bound to "parameter-store-prefix"
  std::string BuildVersion;

  // The first call registers the seven built-in options; every call forgets the recorded sources.
  void Init();

  // Binds a variable by its type: bool, any integer (range-checked for its width), an enum (as
  // its underlying integer), double, std::chrono::nanoseconds, std::string, or an OptionValue.
  // The option's default is the variable's printed form now. Any other type is a programming
  // error: throws std::logic_error "variable type not supported for option <name>".
  template <class T>
  void Add(T* var, const std::string& name, const std::string& help);
  void AddValue(OptionValue* value, const std::string& name, const std::string& help);

  void MarkSensitive(const std::string& name) { sensitive_.insert(name); }
  void AppendHidden(const std::vector<std::string>& names);
  const std::vector<std::string>& Hidden() const { return hidden_; }
  bool IsHidden(const std::string& name) const;

  // Applies names that are registered options and no earlier source set; a bad value records no
  // source. Never reports an error to the caller.
  void SetMultipleWithSource(const std::string& source, const std::map<std::string, std::string>& values);
  CurrentOptions CurrentConfig() const;

  // Loads every source in precedence order and carries out the built-in switches (which end the
  // process with status 0). Without a list: the process arguments (source "cmdline").
  Error Parse();
  Error Parse(const std::vector<std::string>& args);  // source "args"

  // Usage text (hidden options only with all) and the compact usage JSON, on standard output.
  void Usage(bool all);
  void UsageJSON();
  std::string UsageText(bool all) const;
  std::string UsageJSONText() const;

  // Lookups for the start-up and tests.
  bool Registered(const std::string& name) const { return options_.count(name) != 0; }
  std::string Value(const std::string& name) const;  // printed form, "" when unknown
  std::string Default(const std::string& name) const;
  std::string SourceOf(const std::string& name) const;
  bool IsSet(const std::string& name) const { return actual_.count(name) != 0; }

  // Seams. The process arguments after the program name (main sets them); the environment as
  // "NAME=value" texts (default: the process environment); where standard output goes.
  void SetProcessArgs(std::vector<std::string> args) { process_args_ = std::move(args); }
  void SetEnvironment(std::vector<std::string> env) {
    environment_ = std::move(env);
    environment_set_ = true;
  }
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }
  // Writes to standard output (or the test's output), unbuffered: the process may _exit next.
  void WriteOutput(std::string_view text) const;

  // Go's FlagSet.Set: "no such flag -<name>" or the value's own error; marks the option set.
  Error SetOption(const std::string& name, std::string_view text);

 private:
  struct Option {
    std::string name;
    std::string help;
    std::string def;
    OptionValue* value = nullptr;
    std::unique_ptr<OptionValue> owned;
  };

  void Register(std::unique_ptr<OptionValue> owned, OptionValue* value, const std::string& name,
                const std::string& help);
  template <class T>
  std::unique_ptr<OptionValue> MakeBinding(T* var, const std::string& name);
  Error ApplyWithSource(const std::string& source, const std::map<std::string, std::string>& values);
  Error ParseCommandLine(const std::vector<std::string>& args, const char* source);
  Error ApplyEnvironment();
  Error ApplyConfigFiles();
  Error ParseImpl(const std::vector<std::string>& args, const char* source);
  std::vector<std::string> Environment() const;

  bool initialised_ = false;
  std::map<std::string, Option> options_;  // name order, as the usage and visits need
  std::set<std::string> actual_;           // options some source has set
  std::map<std::string, std::string> sources_;
  std::vector<std::string> hidden_;
  std::set<std::string> sensitive_;
  std::unique_ptr<ParameterStore> parameter_store_;

  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;

  std::vector<std::string> process_args_;
  std::vector<std::string> environment_;
  bool environment_set_ = false;
  std::function<void(std::string_view)> out_;
};

namespace detail {

// Typed bindings of the parser's own types. Each keeps its variable unchanged on failure.
class BoolBinding : public OptionValue {
 public:
  explicit BoolBinding(bool* p) : p_(p) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

// Integers of any width: parsed as 64-bit with Go's rules, then range-checked for the target.
class IntBinding : public OptionValue {
 public:
  using Store = std::function<bool(int64_t)>;  // false when out of range for the target
  IntBinding(Store store, std::function<int64_t()> load) : store_(std::move(store)), load_(std::move(load)) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(load_()); }

 private:
  Store store_;
  std::function<int64_t()> load_;
};

class UintBinding : public OptionValue {
 public:
  using Store = std::function<bool(uint64_t)>;
  UintBinding(Store store, std::function<uint64_t()> load) : store_(std::move(store)), load_(std::move(load)) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(load_()); }

 private:
  Store store_;
  std::function<uint64_t()> load_;
};

class FloatBinding : public OptionValue {
 public:
  explicit FloatBinding(double* p) : p_(p) {}
  Error Set(std::string_view text) override;
  std::string String() const override;

 private:
  double* p_;
};

class DurationBinding : public OptionValue {
 public:
  explicit DurationBinding(std::chrono::nanoseconds* p) : p_(p) {}
  Error Set(std::string_view text) override;
  std::string String() const override;

 private:
  std::chrono::nanoseconds* p_;
};

class StringBinding : public OptionValue {
 public:
  explicit StringBinding(std::string* p) : p_(p) {}
  Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return Error();
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

}  // namespace detail

template <class T>
std::unique_ptr<OptionValue> Config::MakeBinding(T* var, const std::string& name) {
  if constexpr (std::is_base_of_v<OptionValue, T>) {
    (void)name;
    return nullptr;
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::make_unique<detail::BoolBinding>(var);
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (std::is_signed_v<U>) {
      return std::make_unique<detail::IntBinding>(
          [var](int64_t v) {
            if (v < int64_t(std::numeric_limits<U>::min()) || v > int64_t(std::numeric_limits<U>::max())) return false;
            *var = static_cast<T>(static_cast<U>(v));
            return true;
          },
          [var] { return int64_t(static_cast<U>(*var)); });
    } else {
      return std::make_unique<detail::UintBinding>(
          [var](uint64_t v) {
            if (v > uint64_t(std::numeric_limits<U>::max())) return false;
            *var = static_cast<T>(static_cast<U>(v));
            return true;
          },
          [var] { return uint64_t(static_cast<U>(*var)); });
    }
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return std::make_unique<detail::IntBinding>(
        [var](int64_t v) {
          if (v < int64_t(std::numeric_limits<T>::min()) || v > int64_t(std::numeric_limits<T>::max())) return false;
          *var = static_cast<T>(v);
          return true;
        },
        [var] { return int64_t(*var); });
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return std::make_unique<detail::UintBinding>(
        [var](uint64_t v) {
          if (v > uint64_t(std::numeric_limits<T>::max())) return false;
          *var = static_cast<T>(v);
          return true;
        },
        [var] { return uint64_t(*var); });
  } else if constexpr (std::is_same_v<T, double>) {
    return std::make_unique<detail::FloatBinding>(var);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return std::make_unique<detail::DurationBinding>(var);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::make_unique<detail::StringBinding>(var);
  } else {
    (void)var;
    throw std::logic_error("variable type not supported for option " + name);
  }
}

template <class T>
void Config::Add(T* var, const std::string& name, const std::string& help) {
  if constexpr (std::is_base_of_v<OptionValue, T>) {
    AddValue(var, name, help);
  } else {
    auto binding = MakeBinding(var, name);
    OptionValue* raw = binding.get();
    Register(std::move(binding), raw, name, help);
  }
}

}  // namespace bp::options
