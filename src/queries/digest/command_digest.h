#pragma once
// Command digests: the normalised text of one database command (collection, command name and
// argument names, every value replaced by "?"), so that every execution of one query shape
// gives the same text and, through IDFromString, the same 64-bit digest ID.
//
// Threading: every function here may be called from any task at once. The command table and the
// name rules are read-only; the two once-only warning sets share one mutex, held only for the
// test-and-insert and the log call. The length limit is an atomic set once at start-up.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/mongo/value.h"

namespace bp::digest {

// The limit on a whole digest text, prefix included. Below 1 or above 65000 becomes 65000, as
// "max-digest-length" is fixed at start-up; the default is 2048.
inline constexpr int64_t kDefaultMaxDigestLength = 2048;
inline constexpr int64_t kMaxDigestLengthCeiling = 65000;
void SetMaxDigestLength(int64_t n);
int64_t MaxDigestLength();

// The normal form of a name: ASCII letters lowered, the separators '$' '-' '.' ':' '_' kept, a
// run of hex digits right after a separator and not followed by a letter written as one '?',
// and any other byte writes '?' (once) and ends the text.
// "log_2021_05" -> "log_?_?", "x.beef" -> "x.?", "x.deadline" -> "x.deadline", "$db" -> "$?".
std::string DigestString(std::string_view name);
// The same, appended to `out`.
void AppendDigestString(std::string& out, std::string_view name);

// Appends the digest text of `doc` to `buf` (which may already hold a caller's collection
// prefix, such as "orders.") and returns the command name; an empty name means no digest could
// be made and `buf` must not be used. With `query` set the document is a legacy query filter:
// the command written is find, with all of the document's keys as its arguments. The whole
// buffer is kept within MaxDigestLength(). `doc` is not changed.
std::string ParseBSON(const mongo::Value& doc, std::string& buf, bool query);

// The checks of a command's arguments: an empty text accepts them, otherwise it says why not.
// Elements are found by exact name, the last of equal names counting. Type names in the texts
// are Go-like: "int32", "int64", "float64", "string", "bool", "<nil>", and for the other kinds
// "primitive.D" (document), "primitive.A" (array), "primitive.Binary", "primitive.DateTime",
// "primitive.ObjectID", "primitive.Other".
std::string CheckKillCursorsArgs(const mongo::Value& doc);
std::string CheckAuthenticateArgs(const mongo::Value& doc);
std::string CheckSaslStartArgs(const mongo::Value& doc);
// A SCRAM payload's and a PLAIN payload's own checks, as CheckSaslStartArgs applies them.
std::string CheckScramPayload(std::string_view sha, std::string_view payload);
std::string CheckPlainPayload(std::string_view payload);

// The collection of a getMore: the text of the first element named exactly "collection", without
// surrounding blanks; empty when there is none or it is not a text. `index` gets that element's
// position (ParseBSON leaves it out of the arguments), or -1.
std::string GetMoreCollection(const mongo::Value& doc, int* index);

// The Go-like type name of a value's kind, as the argument checks print it.
std::string_view GoTypeName(mongo::Kind k);

// A document's key structure with every value left out ({find, filter:{qty:{$gt}}}), for DEBUG
// lines about other sessions' commands: names only, never values.
std::string KeyStructure(const mongo::Value& doc);

// What the once-only reports keep: the first bytes of each refusal text and unknown command name
// (also all that is logged of one), and the number of different texts per set. Past that number
// new texts are neither kept nor logged; one line says so.
inline constexpr size_t kMaxReportedTextBytes = 256;
inline constexpr size_t kMaxReportedTexts = 1000;

// Forgets which refusals and unknown names were already reported (tests).
void ResetReportedForTesting();

}  // namespace bp::digest
