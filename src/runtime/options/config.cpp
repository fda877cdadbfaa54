/*
 * Keeps a table of named options, each with a value object that parses and prints its own text.
 * Init fills in the built-in options, and Register records each default. Values arrive by name
 * through SetOption, which marks the name in actual_ once its text has parsed. ApplyWithSource
 * sends a whole map through SetOption but skips names marked before the call, so the source
 * applied first wins. The read functions turn the stored values back into text.
 */
#include "runtime/options/config.h"

#include <algorithm>

#include "core/text/gotext.h"
#include "core/redact.h"

namespace bp::options {
namespace {

// The flag parser's own words for a value that did not parse (Go's flag package).
Error ParseFailure(const Error& e) {
  // The cause is recognised by the message text alone, so this depends on the wording of the
  // number parsers.
  if (e.message().find("out of range") != std::string::npos) return Error::New("value out of range");
  return Error::New("parse error");
}

}  // namespace

// ---- value types ----

Error StringSlice::Set(std::string_view text) {
  // Sized up front: a long list grown by doubling would briefly cost twice its size.
  std::vector<std::string> pieces;
  // Commas plus one is the upper bound: "a,,b" reserves three places and stores two pieces,
  // because empty pieces are dropped.
  pieces.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), ',')) + 1);
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  pieces.shrink_to_fit();
  // Each call replaces the whole list. This happens before the empty check, so "," leaves no items
  // and returns an error.
  items_ = std::move(pieces);
  if (items_.empty()) return Error::New("empty list");
  return Error();
}

std::string StringSlice::String() const {
  std::string s;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) s += ',';
    s += items_[i];
  }
  return s;
}

// choice_ copies def before the body moves it into allowed_, which makes the default a permitted
// choice too.
StringChoose::StringChoose(std::string def, std::vector<std::string> others) : choice_(def) {
  allowed_.insert(std::move(def));
  for (auto& o : others) allowed_.insert(std::move(o));
}

Error StringChoose::Set(std::string_view text) {
  auto it = allowed_.find(std::string(text));
  // A refused text leaves the earlier choice in place.
  if (it == allowed_.end()) return Error::New("value not allowed");
  choice_ = *it;
  return Error();
}

StringChoose NewStringChoose(std::string def, std::vector<std::string> others) {
  return StringChoose(std::move(def), std::move(others));
}

namespace detail {

Error BoolBinding::Set(std::string_view text) {
  auto r = text::ParseBool(text);
  if (!r.ok()) return ParseFailure(r.error());
  *p_ = *r;
  return Error();
}

Error IntBinding::Set(std::string_view text) {
  auto r = text::ParseInt(text);
  if (!r.ok()) return ParseFailure(r.error());
  // The text was a valid integer here; store_ returning false is reported as a range error.
  if (!store_(*r)) return Error::New("value out of range");
  return Error();
}

Error UintBinding::Set(std::string_view text) {
  auto r = text::ParseUint(text);
  if (!r.ok()) return ParseFailure(r.error());
  if (!store_(*r)) return Error::New("value out of range");
  return Error();
}

Error FloatBinding::Set(std::string_view text) {
  auto r = text::ParseFloat(text);
  if (!r.ok()) return ParseFailure(r.error());
  *p_ = *r;
  return Error();
}

std::string FloatBinding::String() const { return text::FormatFloat(*p_); }

Error DurationBinding::Set(std::string_view text) {
  auto r = text::ParseDuration(text);
  // Unlike the numbers, a duration has one wording for every failure, range included.
  if (!r.ok()) return Error::New("parse error");
  *p_ = *r;
  return Error();
}

std::string DurationBinding::String() const { return text::FormatDuration(*p_); }

}  // namespace detail

// ---- registry ----

Config::Config() = default;
Config::~Config() = default;

void Config::Init() {
  // Init may be called again: the guard keeps Register from throwing on names it already has,
  // while the recorded sources are cleared on each call. Values and actual_ are left alone.
  if (!initialised_) {
    initialised_ = true;
    Add(&ConfigFile, "config-file", "Read configuration from this array of files");
    Add(&ParameterStorePrefix, "parameter-store-prefix", "Parameter store prefixes comma separated");
    Add(&version_, "version", "Show version and exit");
    Add(&build_version_, "build-version", "Show build version and exit");
    Add(&help_, "help", "Show this usage message");
    // Both names are bound to help_, so either one sets it; "h" is hidden further down.
    Add(&help_, "h", "Show this usage message");
    Add(&help_json_, "help-json", "Show this usage message as JSON");
    AppendHidden({"h", "build-version"});
    sensitive_.clear();
  }
  sources_.clear();
}

void Config::Register(std::unique_ptr<OptionValue> owned, OptionValue* value, const std::string& name,
                      const std::string& help) {
  // Registering one name twice is a programming error, as in the flag package.
  if (options_.count(name)) throw std::logic_error(Name + " flag redefined: " + name);
  Option o;
  o.name = name;
  o.help = help;
  // The default is whatever the value prints now, so a variable must hold its default before it is
  // added.
  o.def = value->String();
  o.value = value;
  o.owned = std::move(owned);
  options_.emplace(name, std::move(o));
}

// Only the pointer is kept, so the caller's object must live as long as this Config uses it.
void Config::AddValue(OptionValue* value, const std::string& name, const std::string& help) {
  Register(nullptr, value, name, help);
}

void Config::AppendHidden(const std::vector<std::string>& names) {
  hidden_.insert(hidden_.end(), names.begin(), names.end());
}

bool Config::IsHidden(const std::string& name) const {
  return std::find(hidden_.begin(), hidden_.end(), name) != hidden_.end();
}

Error Config::SetOption(const std::string& name, std::string_view text) {
  auto it = options_.find(name);
  if (it == options_.end()) return Error::New("no such flag -" + name);
  // A text that fails to parse leaves the name out of actual_, so a later source can still supply
  // it.
  if (Error e = it->second.value->Set(text)) return e;
  actual_.insert(name);
  return Error();
}

Error Config::ApplyWithSource(const std::string& source, const std::map<std::string, std::string>& values) {
  if (values.empty()) return Error();
  // A copy taken before the loop holds the names settled earlier: if "a" was set before, a map
  // with "a" and "b" changes only "b".
  const std::set<std::string> already = actual_;
  Error last;
  for (const auto& [name, text] : values) {
    if (already.count(name)) continue;
    if (Error e = SetOption(name, text)) {
      // One bad value does not stop the rest. The map runs in name order, so with "b" and "d"
      // failing the error of "d" is returned.
      last = e;
      continue;
    }
    sources_[name] = source;
  }
  return last;
}

void Config::SetMultipleWithSource(const std::string& source, const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> known;
  for (const auto& [name, text] : values) {
    // Names without an option are dropped here, since SetOption would return an error for them.
    if (options_.count(name)) known.emplace(name, text);
  }
  (void)ApplyWithSource(source, known);  // a value that does not parse records no source; the caller hears of none
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  for (const auto& [name, o] : options_) {
    CurrentOption c;
    // Passwords inside URLs are masked in this listing only; Value returns the text as the option
    // prints it.
    c.Value = RedactURLPasswords(o.value->String());
    auto s = sources_.find(name);
    if (s != sources_.end()) c.Source = s->second;
    // This only flags the entry; its text stays in c.Value.
    c.Sensitive = sensitive_.count(name) != 0;
    out.emplace(name, std::move(c));
  }
  return out;
}

std::string Config::Value(const std::string& name) const {
  auto it = options_.find(name);
  return it == options_.end() ? std::string() : it->second.value->String();
}

std::string Config::Default(const std::string& name) const {
  auto it = options_.find(name);
  return it == options_.end() ? std::string() : it->second.def;
}

// SetOption itself records no source, so a name set only that way gives the empty string, as an
// unknown name does.
std::string Config::SourceOf(const std::string& name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? std::string() : it->second;
}

}  // namespace bp::options
