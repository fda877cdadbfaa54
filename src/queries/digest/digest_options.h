#pragma once
// The digest options of the agent, applied to a digester once at start-up in the order the
// start-up fixes: length, stop words, tag lists, column stripping (the expression for all
// verbs, then each verb's own), protected literals, tag delimiters.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "queries/digest/text_digest.h"

namespace bp::digest {

struct DigestOptions {
  int64_t max_digest_length = kDefaultDigestLength;  // "max-digest-length"
  std::vector<std::string> stopwords;                 // "digest-stopwords"
  std::vector<std::string> deny_tags;                 // "tag-denylist" (and "tag-blacklist")
  std::vector<std::string> allow_tags;                // "tag-allowlist"
  std::string strip_columns;                          // "strip-columns-regexp"
  std::string strip_columns_insert;                   // "strip-columns-regexp-insert"
  std::string strip_columns_select;                   // "strip-columns-regexp-select"
  std::string strip_columns_update;                   // "strip-columns-regexp-update"
  std::string protect;                                // "digest-protect-regexp"
  std::string tag_delimiters = "= ";                  // "tag-delimiters"
};

// The error is the start-up's fatal line for the first bad expression, as
// "Invalid strip-columns-regexp regexp \"(\" : error parsing regexp: ..."; the start-up ends
// with status 1 on it. A per-verb expression overrides the general one for that verb only.
Error ApplyDigestOptions(const DigestOptions& o, Digester& d = Default());

}  // namespace bp::digest
