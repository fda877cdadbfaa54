#include "queries/digest/digest_options.h"

#include <tuple>

#include "core/text/gotext.h"

namespace bp::digest {

namespace {

Error Invalid(const std::string& option, const std::string& value, const Error& e) {
  return Error::New(text::Sprintf("Invalid %s regexp %q : %v", option, value, e.message()));
}

}  // namespace

Error ApplyDigestOptions(const DigestOptions& o, Digester& d) {
  d.SetMaxLength(o.max_digest_length);
  d.SetStopwords(o.stopwords);
  d.SetDenylistedTags(o.deny_tags);
  d.SetAllowlistedTags(o.allow_tags);
  // Always, also when empty: an empty expression clears all three verbs.
  if (Error e = d.SetColumnStripRegexp(o.strip_columns, {})) return Invalid("strip-columns-regexp", o.strip_columns, e);
  for (const auto& [option, value, verb] : {std::tuple{"strip-columns-regexp-insert", &o.strip_columns_insert, "insert"},
                                            std::tuple{"strip-columns-regexp-select", &o.strip_columns_select, "select"},
                                            std::tuple{"strip-columns-regexp-update", &o.strip_columns_update, "update"}}) {
    if (value->empty()) continue;
    if (Error e = d.SetColumnStripRegexp(*value, {verb})) return Invalid(option, *value, e);
  }
  if (!o.protect.empty()) {
    if (Error e = d.SetPreserveLiteralRegexp(o.protect)) return Invalid("digest-protect-regexp", o.protect, e);
  }
  d.SetTagDelimiters(o.tag_delimiters);
  return Error();
}

}  // namespace bp::digest
