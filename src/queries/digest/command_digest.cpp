/*
 * Turns a MongoDB command or query document into a digest, a text in which names are normalised
 * and values become "?", so that operations of the same shape share one text. ParseBSON drives it:
 * WriteCommandHead finds the command, looks it up in a fixed table and writes collection and name,
 * WriteArguments writes the remaining elements, and CloseDigest ends or cuts the text. Collection
 * and argument names go through AppendDigestString. The length limit is an atomic, the sets of
 * reported texts share one mutex, and the scratch lists are per thread.
 */
#include "queries/digest/command_digest.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/text/ascii.h"
#include "core/text/gotext.h"
#include "core/text/outside_text.h"
#include "runtime/log/log.h"

namespace bp::digest {
namespace {

using mongo::Field;
using mongo::Kind;
using mongo::Value;

std::atomic<int64_t> g_max_length{kDefaultMaxDigestLength};

// A command's elements as ParseBSON sees them: a first element (which "$query" unwrapping may
// have taken from an inner document) followed by the outer document's other elements.
struct DocView {
  // Kept apart from the range because after unwrapping it points into another vector than begin
  // and end.
  const Field* first = nullptr;
  const Field* begin = nullptr;
  const Field* end = nullptr;

  // The last element of that exact name.
  const Field* FindLast(std::string_view name) const {
    const Field* found = nullptr;
    // Looked at before the range, so an outer element of the same name wins over it.
    if (first && first->key == name) found = first;
    for (const Field* f = begin; f != end; ++f)
      if (f->key == name) found = f;
    return found;
  }
};

// Runs a check on a plain document, with no separate first element. The view points into fs, so a
// check must return text of its own and keep no pointer.
template <typename Check>
std::string CheckFields(const Value& doc, Check check) {
  const std::vector<Field> fs = doc.fields();
  return check(DocView{nullptr, fs.data(), fs.data() + fs.size()});
}

using ArgsCheck = std::string (*)(const DocView&);
// kFirstValue takes the collection from the command element's own string value, kGetMore from an
// element named "collection"; CollectionOf applies the choice.
enum class CollSource { kFirstValue, kGetMore };

struct MethodDesc {
  bool has_collection = false;
  bool ignore_warnings = false;  // kept with the row; no rule here reads it
  bool its_a_find = false;
  std::string_view troublesome;  // the one argument whose value is always "?"
  // Returns "" to accept the command, or the reason for refusing it; null means no check.
  ArgsCheck args = nullptr;
  CollSource coll = CollSource::kFirstValue;
};

bool IsSeparator(unsigned char c) { return c == '$' || c == '-' || c == '.' || c == ':' || c == '_'; }

// The first name of a command: trimmed, lowered, without one leading '_'.
std::string FirstName(std::string_view key) {
  std::string name = text::LowerAscii(text::TrimSpace(key));
  if (!name.empty() && name.front() == '_') name.erase(0, 1);
  return name;
}

// Keeps empty pieces, so the part counts used by the payload checks include them: "n,,n=bob,r=abc"
// gives four parts, and an empty text gives one empty part. The views point into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string KillCursorsCheck(const DocView& d) {
  const Field* c = d.FindLast("cursors");
  if (!c) return "no cursors";
  if (c->value.kind() != Kind::Array) return text::Sprintf("cursors type %s", GoTypeName(c->value.kind()));
  for (const Value& item : c->value.items())
    if (item.kind() != Kind::Int64) return text::Sprintf("cursor type %s", GoTypeName(item.kind()));
  return "";
}

std::string AuthenticateCheck(const DocView& d) {
  const Field* u = d.FindLast("user");
  if (!u) return "no user";
  if (u->value.kind() != Kind::String) return text::Sprintf("user type %s", GoTypeName(u->value.kind()));
  return "";
}

// Checks the mechanism, then the payload, then the payload's form for that mechanism. The
// mechanism is compared exactly, so "plain" in lower case is unsupported.
std::string SaslStartCheck(const DocView& d) {
  const Field* m = d.FindLast("mechanism");
  if (!m) return "no mechanism";
  if (m->value.kind() != Kind::String)
    return text::Sprintf("unsupported mechanism type %s", GoTypeName(m->value.kind()));
  const std::string& mech = m->value.string_value();
  const Field* p = d.FindLast("payload");
  if (!p) return mech + " with no payload";
  if (p->value.kind() != Kind::Binary && p->value.kind() != Kind::String)
    return text::Sprintf("%s with payload type %s", mech, GoTypeName(p->value.kind()));
  const std::string& payload = p->value.string_value();
  if (mech == "SCRAM-SHA-1") return CheckScramPayload("1", payload);
  if (mech == "SCRAM-SHA-256") return CheckScramPayload("256", payload);
  if (mech == "PLAIN") return CheckPlainPayload(payload);
  return "unsupported mechanism " + mech;
}

// Builds the rows in two passes: each name gets a default row, then the exceptions are set on it.
// at() throws for a name without a row, so a misspelt exception fails at the first lookup instead
// of adding a command. The keys are views of string literals, which live as long as the process.
std::unordered_map<std::string_view, MethodDesc> BuildTable() {
  static constexpr std::string_view kRows[] = {
      "aggregate", "count", "distinct", "group", "mapreduce", "geonear", "geosearch", "geowalk", "delete", "eval",
      "find", "findandmodify", "getlasterror", "getmore", "getpreverror", "insert", "killcursors",
      "parallelcollectionscan", "reseterror", "update", "plancachelistfilters", "plancachesetfilter",
      "plancacheclearfilters", "plancachelistqueryshapes", "plancachelistplans", "plancacheclear", "logout",
      "authenticate", "copydbgetnonce", "getnonce", "authschemaupgrade", "saslstart", "saslcontinue",
      "copydbsaslstart", "createuser", "updateuser", "dropuser", "dropallusersfromdatabase", "grantrolestouser",
      "revokerolesfromuser", "usersinfo", "createrole", "updaterole", "droprole", "dropallrolesfromdatabase",
      "grantprivilegestorole", "revokeprivilegesfromrole", "grantrolestorole", "revokerolesfromrole", "rolesinfo",
      "invalidateusercache", "replsetfreeze", "replsetgetstatus", "replsetinitiate", "replsetmaintenance",
      "replsetreconfig", "replsetstepdown", "replsetsyncfrom", "resync", "applyops", "ismaster", "replsetgetconfig",
      "flushrouterconfig", "addshard", "balancerstart", "balancerstatus", "balancerstop", "cleanuporphaned",
      "checkshardingindex", "enablesharding", "listshards", "removeshard", "getshardmap", "getshardversion",
      "mergechunks", "setshardversion", "shardcollection", "shardingstate", "unsetsharding", "split", "splitchunk",
      "splitvector", "mediankey", "movechunk", "moveprimary", "isdbgrid", "addshardtozone", "removeshardfromzone",
      "updatezonekeyrange", "renamecollection", "copydb", "dropdatabase", "listcollections", "drop", "create",
      "clone", "clonecollection", "clonecollectionascapped", "converttocapped", "filemd5", "createindexes",
      "listindexes", "dropindexes", "deleteindexes", "fsync", "clean", "connpoolsync", "connectionstatus",
      "compact", "collmod", "reindex", "setparameter", "getparameter", "repairdatabase", "repaircursor", "touch",
      "shutdown", "logrotate", "killop", "setfeaturecompatibilityversion", "explain", "listdatabases", "dbhash",
      "driveroidtest", "listcommands", "availablequeryoptions", "buildinfo", "collstats", "connpoolstats",
      "shardconnpoolstats", "dbstats", "cursorinfo", "datasize", "diaglogging", "getcmdlineopts", "netstat", "ping",
      "profile", "validate", "top", "indexstats", "whatsmyuri", "getlog", "hostinfo", "serverstatus", "features",
      "isself", "currentop", "getfreemonitoringstatus", "handshake", "recvchunkabort", "recvchunkcommit",
      "recvchunkstart", "recvchunkstatus", "replsetfresh", "mapreduce.shardedfinish", "transfermods",
      "replsetheartbeat", "replsetgetrbid", "migrateclone", "replsetelect", "writebacksqueued", "writebacklisten",
      "configsvrbalancerstatus", "testdistlockwithskew", "testdistlockwithsynccluster", "captrunc", "emptycapped",
      "godinsert", "hashbsonelement", "journallatencytest", "sleep", "replsettest", "forceerror",
      "skewclockcommand", "configurefailpoint", "logapplicationmessage", "replsetupdateposition",
      "appendoplognote", "dotxn", "refreshlogicalsessioncachenow", "committransaction", "aborttransaction",
      "preparetransaction", "clearlog", "endsessions"};
  static constexpr std::string_view kWithCollection[] = {
      "aggregate", "count", "distinct", "mapreduce", "geonear", "geosearch", "delete", "find", "findandmodify",
      "getmore", "insert", "killcursors", "parallelcollectionscan", "update", "plancachelistfilters",
      "plancachesetfilter", "plancacheclearfilters", "plancachelistqueryshapes", "plancachelistplans",
      "plancacheclear", "cleanuporphaned", "mergechunks", "shardcollection", "split", "movechunk",
      "renamecollection", "drop", "create", "clonecollection", "clonecollectionascapped", "converttocapped",
      "createindexes", "listindexes", "dropindexes", "deleteindexes", "compact", "collmod", "reindex", "touch",
      "collstats", "datasize", "indexstats"};
  // Adding or removing a name must change these counts as well, or the build stops.
  static_assert(std::size(kRows) == 186);
  static_assert(std::size(kWithCollection) == 42);
  std::unordered_map<std::string_view, MethodDesc> t;
  t.reserve(std::size(kRows) * 2);
  for (auto name : kRows) t[name] = MethodDesc{};
  for (auto name : kWithCollection) t.at(name).has_collection = true;
  t.at("find").its_a_find = true;
  t.at("findandmodify").its_a_find = true;
  t.at("findandmodify").troublesome = "update";
  t.at("delete").troublesome = "deletes";
  t.at("insert").troublesome = "documents";
  t.at("update").troublesome = "updates";
  t.at("getmore").coll = CollSource::kGetMore;
  t.at("killcursors").args = &KillCursorsCheck;
  t.at("authenticate").args = &AuthenticateCheck;
  t.at("saslstart").args = &SaslStartCheck;
  t.at("replsetgetstatus").ignore_warnings = true;
  return t;
}

// The table is built at the first call, under the language's thread-safe initialisation of local
// statics, and stays unchanged, so the returned pointer remains valid. Null means an unknown
// command, which can still get a digest.
const MethodDesc* Lookup(const std::string& name) {
  static const std::unordered_map<std::string_view, MethodDesc> table = BuildTable();
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

// Expects a name already put through AppendDigestString, hence the lower case. "$?" is what a name
// such as "$1" becomes there.
bool Ignored(std::string_view n) {
  return n == "lsid" || n == "$clustertime" || n == "$db" || n == "$readpreference" || n == "$?";
}

// Reported already, for the life of the process: refusal texts and unknown command names. Both
// come from any client of the database, so what is kept of one and how many are kept is bounded.
struct ReportedSet {
  std::unordered_set<std::string> texts;
  bool full_logged = false;
};
// Guards both sets below and is held while the line is logged; FirstReport relies on its caller
// holding it.
std::mutex g_reported_mu;
ReportedSet& RefusedTexts() {
  static ReportedSet s;
  return s;
}
ReportedSet& UnknownNames() {
  static ReportedSet s;
  return s;
}

// Inserts the first kMaxReportedTextBytes of `text`; false when it was there already, or when
// the set is full (the first refusal for room says so in the log, with `full_line`).
bool FirstReport(ReportedSet& set, std::string_view text, std::string_view full_line) {
  // Cut before the lookup, so texts that differ only past the limit count as one.
  std::string key(text::CutUtf8(text, kMaxReportedTextBytes));
  if (set.texts.size() >= kMaxReportedTexts) {
    if (!set.full_logged && !set.texts.contains(key)) {
      set.full_logged = true;
      log::Warnln(full_line);
    }
    return false;
  }
  return set.texts.insert(std::move(key)).second;
}

void WarnRefusedOnce(const std::string& name, const std::string& text) {
  std::lock_guard lk(g_reported_mu);
  if (FirstReport(RefusedTexts(), text, "invalid args for command: too many different refusals, no more are logged"))
    log::Warnf("invalid args for command [%s] err=%s", text::ForLog(name, kMaxReportedTextBytes),
               text::ForLog(text, kMaxReportedTextBytes));
}

void ReportUnknownOnce(const std::string& name) {
  std::lock_guard lk(g_reported_mu);
  if (FirstReport(UnknownNames(), name, "Unknown method: too many different names, no more are logged"))
    log::Println("Unknown method", text::ForLog(name, kMaxReportedTextBytes));
}

// Elements in the order they are written: the document's, or sorted by raw name (stable, so
// equal names keep their order).
void Ordered(const Field* begin, const Field* end, bool sort, int skip, std::vector<const Field*>& out) {
  out.clear();
  for (const Field* f = begin; f != end; ++f)
    if (f - begin != skip) out.push_back(f);
  if (!sort || out.size() < 2) return;
  // Raw bytes are compared, so "B" comes before "a" although both are written in lower case later.
  auto less = [](const Field* a, const Field* b) { return a->key < b->key; };
  if (out.size() > 32) {
    std::stable_sort(out.begin(), out.end(), less);
    return;
  }
  // Few elements (the usual case): an insertion sort, stable and without the temporary buffer
  // that std::stable_sort allocates.
  for (size_t i = 1; i < out.size(); ++i) {
    const Field* f = out[i];
    size_t j = i;
    // The comparison is strict, so the shift stops at an equal name and the later one stays behind
    // it.
    for (; j > 0 && less(f, out[j - 1]); --j) out[j] = out[j - 1];
    out[j] = f;
  }
}

// Scratch lists for the sorted elements of each nesting level, kept per thread so a digest
// allocates nothing once the lists have grown.
std::vector<const Field*>& Scratch(size_t depth) {
  thread_local std::deque<std::vector<const Field*>> lists;  // growing keeps references
  if (lists.size() <= depth) lists.resize(depth + 1);
  return lists[depth];
}

void WriteDocument(std::string& buf, const Value& doc, bool sort, size_t depth);

// Scalars become "?" and documents are written out. An array is written without brackets up to its
// first item that is not a document: [{a:1}, 5, {b:2}] gives "{a:?}, ?", and the rest is dropped.
// An empty array, or one that starts with a scalar or another array, gives just "?".
void WriteValue(std::string& buf, const Value& v, bool sort, size_t depth) {
  if (v.kind() == Kind::Document) {
    WriteDocument(buf, v, sort, depth);
    return;
  }
  if (v.kind() == Kind::Array) {
    const auto& items = v.items();
    if (items.empty()) {
      buf += '?';
      return;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) buf += ", ";
      if (items[i].kind() != Kind::Document) {
        buf += '?';
        return;
      }
      WriteDocument(buf, items[i], sort, depth);
    }
    return;
  }
  buf += '?';
}

// "{name:value, ...}" of an embedded document: names normalised, ignored names left out, no
// de-duplication.
void WriteDocument(std::string& buf, const Value& doc, bool sort, size_t depth) {
  const auto& fs = doc.fields();
  buf += '{';
  auto write = [&](const Field& f, bool& first) {
    // The length before the separator. Whether a name is ignored shows only after it was
    // normalised in place, so resizing to mark takes back both the name and its ", ".
    const size_t mark = buf.size();
    if (!first) buf += ", ";
    const size_t name_at = buf.size();
    AppendDigestString(buf, text::TrimSpace(f.key));
    if (Ignored(std::string_view(buf).substr(name_at))) {
      buf.resize(mark);
      return;
    }
    first = false;
    buf += ':';
    WriteValue(buf, f.value, sort, depth + 1);
  };
  bool first = true;
  if (sort && fs.size() > 1) {
    // Each depth has its own list, because the loop below still walks this one while nested
    // documents fill theirs. WriteArguments uses list 0 and passes depth 1 for its values.
    std::vector<const Field*>& order = Scratch(depth);
    Ordered(fs.data(), fs.data() + fs.size(), true, -1, order);
    for (const Field* f : order) write(*f, first);
  } else {
    for (const Field& f : fs) write(f, first);
  }
  buf += '}';
}

// Shows names and nesting without values, for the debug line about a missing collection: {a:1,
// b:{c:2}, d:[1, {e:3}]} gives "{a, b:{c}, d:[?, {e}]}". Names are copied raw, and a scalar passed
// at the top writes nothing.
void AppendKeyStructure(std::string& out, const Value& v) {
  if (v.kind() == Kind::Document) {
    out += '{';
    bool first = true;
    for (const Field& f : v.fields()) {
      if (!first) out += ", ";
      first = false;
      out += f.key;
      if (f.value.kind() == Kind::Document || f.value.kind() == Kind::Array) {
        out += ':';
        AppendKeyStructure(out, f.value);
      }
    }
    out += '}';
  } else if (v.kind() == Kind::Array) {
    out += '[';
    bool first = true;
    for (const Value& item : v.items()) {
      if (!first) out += ", ";
      first = false;
      if (item.kind() == Kind::Document || item.kind() == Kind::Array) {
        AppendKeyStructure(out, item);
      } else {
        out += '?';
      }
    }
    out += ']';
  }
}

}  // namespace

// Anything outside 1 to the ceiling means the ceiling, so 0 or a negative number lifts the limit
// as far as it goes.
void SetMaxDigestLength(int64_t n) {
  if (n < 1 || n > kMaxDigestLengthCeiling) n = kMaxDigestLengthCeiling;
  g_max_length.store(n, std::memory_order_relaxed);
}

int64_t MaxDigestLength() { return g_max_length.load(std::memory_order_relaxed); }

// Appends a name in lower case with its variable parts as "?". After a separator, a run of hex
// digits not followed by a letter becomes "?": "logs_2024.old" gives "logs_?.old" and
// "orders_face" gives "orders_?", while "orders_facet" stays whole because "t" follows the run.
// Any other character that is neither letter nor separator ends the name with "?", so "user5name"
// gives "user?".
void AppendDigestString(std::string& out, std::string_view s) {
  // out may already hold text, so the start of the name is measured from here.
  const size_t start = out.size();
  bool after_sep = false;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (after_sep) {
      if (IsSeparator(c)) {
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      if (text::IsAsciiHexDigit(s[i])) {
        size_t j = i;
        while (j < n && text::IsAsciiHexDigit(s[j])) ++j;
        if (j == n || !text::IsAsciiAlpha(s[j])) {
          out += '?';
          // The character after the run decides the next state: in "a_1_2" the second "_" opens
          // another run, and the result is "a_?_?".
          after_sep = j < n && IsSeparator(static_cast<unsigned char>(s[j]));
          i = j;
          continue;
        }
      }
    }
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c);
      after_sep = false;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      after_sep = false;
    } else if (IsSeparator(c)) {
      // A leading '_' (as in "_id") is part of the name, not a separator before a number.
      after_sep = !(c == '_' && out.size() == start);
      out += static_cast<char>(c);
    } else {
      // A "?" just written for a run is not doubled: "a_12 x" gives "a_?".
      if (out.size() == start || out.back() != '?') out += '?';
      return;
    }
    ++i;
  }
}

std::string DigestString(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  AppendDigestString(out, name);
  return out;
}

std::string_view GoTypeName(Kind k) {
  switch (k) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Double: return "float64";
    case Kind::String: return "string";
    case Kind::Document: return "primitive.D";
    case Kind::Array: return "primitive.A";
    case Kind::DateTime: return "primitive.DateTime";
    case Kind::ObjectId: return "primitive.ObjectID";
    case Kind::Binary: return "primitive.Binary";
    case Kind::Other: return "primitive.Other";
  }
  return "primitive.Other";
}

std::string CheckKillCursorsArgs(const Value& doc) { return CheckFields(doc, KillCursorsCheck); }
std::string CheckAuthenticateArgs(const Value& doc) { return CheckFields(doc, AuthenticateCheck); }
std::string CheckSaslStartArgs(const Value& doc) { return CheckFields(doc, SaslStartCheck); }

// Accepts a client's first message, such as "n,,n=bob,r=abc", and the literal "xxx". The refusal
// gives the number of parts and none of the payload, since ParseBSON's path sends it to the log.
std::string CheckScramPayload(std::string_view sha, std::string_view payload) {
  if (payload == "xxx") return "";
  auto parts = Split(payload, ',');
  if (parts.size() == 4 && parts[0] == "n" && parts[1].empty() && parts[2].starts_with("n=") &&
      parts[3].starts_with("r="))
    return "";
  return text::Sprintf("SCRAM-SHA-%s with %d parts", sha, parts.size());
}

std::string CheckPlainPayload(std::string_view payload) {
  // A NUL separates the pieces. Two parts pass when the first is not empty, as in "bob", NUL,
  // "pw"; three pass when the first two are equal and not empty.
  auto parts = Split(payload, '\0');
  if (parts.size() == 2 && !parts[0].empty()) return "";
  if (parts.size() == 3 && !parts[0].empty() && parts[0] == parts[1]) return "";
  return text::Sprintf("PLAIN with %d parts", parts.size());
}

// The first element named exactly "collection" decides. index gets its position among the
// document's fields, and stays -1 when there is none or its value is not a string.
std::string GetMoreCollection(const Value& doc, int* index) {
  *index = -1;
  const auto& fs = doc.fields();
  for (size_t i = 0; i < fs.size(); ++i) {
    if (fs[i].key != "collection") continue;
    if (fs[i].value.kind() != Kind::String) return "";
    *index = static_cast<int>(i);
    return std::string(text::TrimSpace(fs[i].value.string_value()));
  }
  return "";
}

std::string KeyStructure(const Value& doc) {
  std::string out;
  AppendKeyStructure(out, doc);
  return out;
}

void ResetReportedForTesting() {
  std::lock_guard lk(g_reported_mu);
  RefusedTexts() = ReportedSet{};
  UnknownNames() = ReportedSet{};
}

namespace {

// The arguments of a digest: the elements after the command's first, how they are ordered, the
// one a collection source took out, and the one whose value is always "?".
struct ArgsLayout {
  const Field* begin = nullptr;
  const Field* end = nullptr;
  bool sort = true;
  // Offset from begin of the element to leave out, or -1 for none.
  int skip = -1;
  std::string_view troublesome;
};

// The command's first element under any "$query" wrappers, with its name; the returned element
// points into `inner`, which keeps the innermost wrapper's fields.
const Field* UnwrapQuery(const Field* first, std::string& name, std::vector<Field>& inner) {
  name = FirstName(first->key);
  // An empty wrapper, or one whose value is not a document, ends the loop and is looked up under
  // its own name, so inner[0] exists whenever it is read.
  while ((name == "$query" || name == "query") && first->value.kind() == Kind::Document &&
         first->value.size() != 0) {
    // first may point into inner, so the new fields are taken out before inner is replaced.
    std::vector<Field> next = first->value.fields();
    inner = std::move(next);
    first = &inner[0];
    name = FirstName(first->key);
  }
  return first;
}

// The collection a command reads, trimmed; "" when it names none. A getMore's comes from its
// "collection" element, which then stays out of the arguments.
std::string CollectionOf(const MethodDesc& row, const Field* first, ArgsLayout& args) {
  // Other commands name it in the command element itself; a value that is not a string counts as
  // no name.
  if (row.coll != CollSource::kGetMore)
    return first->value.kind() == Kind::String ? std::string(text::TrimSpace(first->value.string_value())) : "";
  for (const Field* f = args.begin; f != args.end; ++f) {
    if (f->key != "collection") continue;
    if (f->value.kind() != Kind::String) break;
    // For {getMore:7, collection:"users", batchSize:5} this is 0, and the digest becomes
    // "users.getmore(batchsize:?)".
    args.skip = static_cast<int>(f - args.begin);
    return std::string(text::TrimSpace(f->value.string_value()));
  }
  return "";
}

// Writes "collection.name(" for a command and sets how its arguments are written; false when
// the command has no digest (buf is cleared where a known command was refused).
bool WriteCommandHead(const Value& doc, const Field& first_field, std::string& buf, std::string& name,
                      ArgsLayout& args) {
  std::vector<Field> inner;
  // args still spans the outer document, so of a wrapped document just the first element is used.
  const Field* first = UnwrapQuery(&first_field, name, inner);
  if (name == "$msg") return false;
  const MethodDesc* row = Lookup(name);
  if (row && row->has_collection) {
    const std::string coll = CollectionOf(*row, first, args);
    if (coll.empty()) {
      buf.clear();
      if (log::Enabled(log::kDebug)) log::Debugf("cannot get collection %s", text::ForLog(KeyStructure(doc)));
      return false;
    }
    AppendDigestString(buf, coll);
    buf += '.';
  }
  if (row && row->args) {
    // The collection may already be in buf at this point, hence the clear on refusal.
    std::string refused = row->args(DocView{first, args.begin, args.end});
    if (!refused.empty()) {
      buf.clear();
      WarnRefusedOnce(name, refused);
      return false;
    }
  }
  if (row) {
    // Other known commands keep document order and may repeat a name.
    args.sort = row->its_a_find || !row->troublesome.empty();
    args.troublesome = row->troublesome;
  } else {
    ReportUnknownOnce(name);
    // An unknown name comes from the client, so its numbers are masked as in argument names; the
    // report above gets it before that.
    name = DigestString(name);
  }
  buf += name;
  buf += '(';
  return true;
}

// Writes "name:value" for each argument, leaving out the ignored names and, when sorted, a
// name written already; a troublesome argument or a structured "$comment" is written as "?".
void WriteArguments(std::string& buf, const ArgsLayout& layout) {
  std::vector<const Field*>& args = Scratch(0);
  Ordered(layout.begin, layout.end, layout.sort, layout.skip, args);
  // Top-level names already written (offset and length in buf), for the de-duplication that
  // sorting brings.
  thread_local std::vector<std::pair<size_t, size_t>> written;
  written.clear();
  bool first_arg = true;
  for (const Field* f : args) {
    const size_t mark = buf.size();
    if (!first_arg) buf += ", ";
    const size_t name_at = buf.size();
    AppendDigestString(buf, text::TrimSpace(f->key));
    // A view into buf, valid until buf next grows; the tests on it are therefore done before ':'
    // is added.
    const std::string_view arg(buf.data() + name_at, buf.size() - name_at);
    bool skip_it = Ignored(arg);
    // Compared after normalising, so of "a_1" and "a_2", both "a_?", the first is kept.
    if (!skip_it && layout.sort) {
      for (auto [at, len] : written) {
        if (len == arg.size() && std::string_view(buf.data() + at, len) == arg) {
          skip_it = true;
          break;
        }
      }
    }
    if (skip_it) {
      buf.resize(mark);
      continue;
    }
    // Offsets stay right when buf is reallocated, which views would not.
    written.emplace_back(name_at, arg.size());
    const bool is_comment = arg == "$comment";
    const bool is_troublesome = !layout.troublesome.empty() && arg == layout.troublesome;
    first_arg = false;
    buf += ':';
    const Kind k = f->value.kind();
    if (is_troublesome || (is_comment && (k == Kind::Array || k == Kind::Document || k == Kind::Binary))) {
      buf += '?';
    } else {
      WriteValue(buf, f->value, layout.sort, 1);
    }
  }
}

// Closes the digest with ')', or cuts it at the longest a digest may be.
void CloseDigest(std::string& buf) {
  const auto limit = static_cast<size_t>(MaxDigestLength());
  // The closing mark must fit too: with a limit of 10, 9 bytes get ')' and reach 10, while 10 or
  // more are cut to 10 and stay open. The length counts everything in buf, including what the
  // caller had there.
  if (buf.size() < limit) {
    buf += ')';
  } else {
    buf.resize(limit);
  }
}

}  // namespace

// Appends the digest to buf and returns the command's name, or "" when there is no digest.
// {find:"users", filter:{name:"x", _id:5}, $db:"shop"} gives "users.find(filter:{_id:?, name:?})":
// "$db" sorts first and is ignored. With query set there is no command element, so the whole
// document is read as arguments, the name is "find" and no collection is written.
std::string ParseBSON(const Value& doc, std::string& buf, bool query) {
  // args points into this vector, which must last until the digest is written.
  const std::vector<Field> fields = doc.fields();
  ArgsLayout args{fields.data(), fields.data() + fields.size(), true, -1, {}};
  std::string name;
  if (buf.capacity() < buf.size() + 128) buf.reserve(buf.size() + 128);

  if (query) {
    name = "find";
    buf += "find(";
  } else {
    if (fields.empty()) return "";
    ++args.begin;
    if (!WriteCommandHead(doc, fields[0], buf, name, args)) return "";
  }
  WriteArguments(buf, args);
  CloseDigest(buf);
  return name;
}

}  // namespace bp::digest
