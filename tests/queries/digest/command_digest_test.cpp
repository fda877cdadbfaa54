/*
 * Feeds database commands, written as JSON and parsed by Doc, through the digest code and checks
 * the exact text, the 64-bit ID and the log lines that result. Most cases go through Digest, which
 * hands the document to ParseBSON with a buffer to append to and takes an empty returned name to
 * mean that no digest was made. The length limit and the memory of texts already reported outlive
 * a single test, so the fixture resets both first. Tests that count log lines depend on that
 * reset, and open their LogCapture before the first digest.
 */
#include "queries/digest/command_digest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ident.h"
#include "queries/doc_json.h"
#include "runtime/log/log_capture.h"

namespace bp::digest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using bp::testing::Doc;
using bp::testing::LogCapture;

// The digest text of a document, "" when none is made.
std::string Digest(const mongo::Value& doc, bool query = false, std::string prefix = "") {
  // The prefix goes in first because ParseBSON appends to what the buffer holds: "orders." and an
  // empty query give "orders.find()". The length limit counts these bytes too.
  std::string buf = std::move(prefix);
  std::string name = ParseBSON(doc, buf, query);
  // The returned name decides, not the buffer: after a refusal the buffer can still hold the
  // prefix, which must not pass for a digest.
  return name.empty() ? "" : buf;
}

// Counts the places where the part occurs. The search resumes one byte after the start of the last
// match, so overlapping matches count as well: "aa" occurs twice in "aaa". The result is an int,
// which is why size limits are cast before they are compared with it.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// Gives each test a fresh start on the state that digests share. A test that builds digests
// without this fixture would depend on which tests ran before it.
class CommandDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unknown name or a refusal is logged once and then remembered. Several tests expect a line
    // for "zeta", so without this call the later ones would find their count one short.
    ResetReportedForTesting();
    SetMaxDigestLength(kDefaultMaxDigestLength);
  }
  // One test leaves the limit at a single byte. Putting the default back here keeps digests made
  // outside this fixture from being cut.
  void TearDown() override { SetMaxDigestLength(kDefaultMaxDigestLength); }
};

// Names are lower-cased, and a stretch that starts with a digit or another unsupported character
// shrinks to one "?": "Orders2" gives "orders?", and the two bytes of an accented letter give a
// single mark. After a dot, a piece made of hex characters alone is replaced whole, so "x.beef"
// becomes "x.?", while "x.deadline" stays because of its "l". In "a.ff9z" the "z" breaks the hex
// run, so "ff" stays and the mark starts at the digit.
TEST(DigestString, NamesAndTheHexRunRule) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"orders", "orders"},         {"Orders2", "orders?"},          {"log_2021_05", "log_?_?"},
      {"_id", "_id"},               {"$db", "$?"},                   {"$eq", "$eq"},
      {"$clusterTime", "$clustertime"}, {"x.beef", "x.?"},           {"x.deadline", "x.deadline"},
      {"a b", "a?"},                {"0abc", "?"},                   {"", ""},
      {"a..ff", "a..?"},            {"a.ff.x", "a.?.x"},             {"a.12-34", "a.?-?"},
      {"a.ff9z", "a.ff?"},          {"$1", "$?"},                    {"__1", "__?"},
      {"caf\xc3\xa9", "caf?"},      {"x.ABC", "x.?"},                {"x.ABCG", "x.abcg"},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestString(c.in), c.want) << c.in;
}

// Every example of the command forms, with the IDs the service keys them by.
TEST_F(CommandDigest, GoldenTextsAndIds) {
  // When query is true the document is a bare filter with no command name. The collection then
  // comes from the prefix, and the filter's own keys become the arguments of "find".
  struct Case {
    const char* doc;
    bool query;
    const char* prefix;
    const char* want;
    uint64_t id;
  } cases[] = {
      {R"({"find":"orders","filter":{"status":"A","qty":{"$gt":5}},"limit":10,"lsid":{"id":1},"$db":"shop"})",
       false, "", "orders.find(filter:{qty:{$gt:?}, status:?}, limit:?)", 0xff4138513b97968full},
      {R"({"aggregate":"orders","pipeline":[{"$match":{"x":1}},{"$group":{"_id":"$k"}}],"cursor":{}})", false, "",
       "orders.aggregate(pipeline:{$match:{x:?}}, {$group:{_id:?}}, cursor:{})", 0x3ae1b7dd5468ea8cull},
      {R"({"insert":"orders","documents":[{"a":1}],"ordered":true})", false, "",
       "orders.insert(documents:?, ordered:?)", 0x7ccbd6b315443521ull},
      {R"({"getMore":{"$numberLong":"42"},"collection":"orders","batchSize":10})", false, "",
       "orders.getmore(batchsize:?)", 0xdd8e1f58eb16c640ull},
      {R"({"myCommand":1,"b":2,"a":1})", false, "", "mycommand(a:?, b:?)", 0x18318468576792f4ull},
      {R"({"status":"A","$or":[{"a":1},{"b":2}]})", true, "orders.", "orders.find($or:{a:?}, {b:?}, status:?)",
       0x764cbdfce2aa8c61ull},
      {R"({})", true, "orders.", "orders.find()", 0x05e622936c8df6f6ull},
  };
  for (const auto& c : cases) {
    // In the first row the find arguments are sorted at both levels: "filter" comes before
    // "limit", and inside the filter "qty" before "status", although the document has them the
    // other way round. "lsid" and "$db" are left out.
    std::string text = Digest(Doc(c.doc), c.query, c.prefix);
    EXPECT_EQ(text, c.want) << c.doc;
    // The ID is computed from the finished text alone, so a change of one space or of the argument
    // order changes it. Digests already stored under the old ID would no longer match.
    EXPECT_EQ(IDFromString(text), c.id) << c.doc;
  }
}

// Covers the places where the rules differ by command or by depth. Repeated normal forms are one
// example: at the top level "a1" and "a2" both become "a?" and the second is dropped, but inside a
// filter the keys "B", "a" and "b" come out as "b", "a", "b" with the repeat kept.
TEST_F(CommandDigest, EdgeCases) {
  // Opened before the first digest, since the counts after the loop cover the whole table.
  LogCapture log(log::kInfo);
  struct Case {
    const char* doc;
    const char* want;  // "" for no digest
  } cases[] = {
      // Sorting for find, findandmodify, delete, insert, update and unknown names only.
      {R"({"find":"c","b":1,"a":1})", "c.find(a:?, b:?)"},
      {R"({"findAndModify":"c","update":{"$set":{"a":1}},"query":{"b":1}})", "c.findandmodify(query:{b:?}, update:?)"},
      {R"({"delete":"c","ordered":true,"deletes":[{"q":{}}]})", "c.delete(deletes:?, ordered:?)"},
      {R"({"update":"c","updates":[{"q":{}}],"ordered":1})", "c.update(ordered:?, updates:?)"},
      {R"({"zeta":1,"b":1,"a":1})", "zeta(a:?, b:?)"},
      {R"({"count":"c","query":{"b":1,"a":1},"limit":1,"hint":{}})", "c.count(query:{b:?, a:?}, limit:?, hint:{})"},
      {R"({"distinct":"c","key":"k","query":{}})", "c.distinct(key:?, query:{})"},
      // Sorting by the raw name, before lower-casing: 'B' < 'a' < 'b'. The first of a normal form wins.
      {R"({"find":"c","B":1,"a":1})", "c.find(b:?, a:?)"},
      {R"({"find":"c","b":1,"A":1})", "c.find(a:?, b:?)"},
      {R"({"find":"c","a1":1,"a2":2})", "c.find(a?:?)"},
      {R"({"find":"c","filter":{"b":1,"a":1,"B":2}})", "c.find(filter:{b:?, a:?, b:?})"},
      // Ignored names, at the top and inside documents.
      {R"({"find":"c","$1":1,"x":1,"$clusterTime":{},"$readPreference":{},"lsid":{}})", "c.find(x:?)"},
      {R"({"find":"c","filter":{"$db":1,"lsid":2,"x":3}})", "c.find(filter:{x:?})"},
      // No collection, no digest.
      {R"({"find":"","filter":{}})", ""},
      {R"({"count":5})", ""},
      {R"({"find":"   "})", ""},
      {R"({"getMore":1,"collection":7})", ""},
      {R"({"getMore":1})", ""},
      {R"({"getMore":1,"collection":" orders "})", "orders.getmore()"},
      {R"({"find":" Log_2021_05 "})", "log_?_?.find()"},
      // "$query" unwrapping keeps only the inner first element; the outer rest stays.
      {R"({"$query":{"find":"c","filter":{"a":1}}})", "c.find()"},
      {R"({"$query":{"query":{"count":"c","a":1}},"b":1})", "c.count(b:?)"},
      {R"({"query":{}})", "query()"},
      {R"({"$msg":1})", ""},
      {R"({})", ""},
      // First-name spelling.
      {R"({" Find ":"c"})", "c.find()"},
      {R"({"_find":"c"})", "c.find()"},
      {R"({"__weird":1})", "_weird()"},
      // Values: arrays stop at their first non-document, empty arrays and binary are "?",
      // "$comment" hides its structure.
      {R"({"aggregate":"c","pipeline":[{"$match":{}},5,{"$limit":1}]})", "c.aggregate(pipeline:{$match:{}}, ?)"},
      {R"({"aggregate":"c","pipeline":[]})", "c.aggregate(pipeline:?)"},
      {R"({"find":"c","filter":{"a":[[1],{"b":1}]}})", "c.find(filter:{a:?})"},
      {R"({"find":"c","filter":{"a":{"$in":[{"x":1},{"y":2}]}}})", "c.find(filter:{a:{$in:{x:?}, {y:?}}})"},
      {R"({"find":"c","bin":{"$binary":"xyz"},"d":{"$date":5}})", "c.find(bin:?, d:?)"},
      {R"({"find":"c","$comment":{"a":1},"filter":{"a":1}})", "c.find($comment:?, filter:{a:?})"},
      {R"({"aggregate":"c","$comment":[{"a":1}]})", "c.aggregate($comment:?)"},
      // Rows without a collection.
      {R"({"ping":1,"b":1,"a":1})", "ping(b:?, a:?)"},
      {R"({"currentOp":1,"op":"find"})", "currentop(op:?)"},
      {R"({"saslStart":1,"mechanism":"SCRAM-SHA-256","payload":{"$binary":"n,,n=u,r=abc"}})",
       "saslstart(mechanism:?, payload:?)"},
      {R"({"authenticate":1,"user":"u","mechanism":"x"})", "authenticate(user:?, mechanism:?)"},
      {R"({"killCursors":"c","cursors":[{"$numberLong":"1"},{"$numberLong":"2"}]})", "c.killcursors(cursors:?)"},
  };
  // These calls leave query false and the prefix empty, so the command name and the collection
  // must both come from the document itself.
  for (const auto& c : cases) EXPECT_EQ(Digest(Doc(c.doc)), c.want) << c.doc;
  // The exact count also shows what is not reported: the empty document and the one holding just
  // "$msg" give no digest and add no line here.
  EXPECT_EQ(Count(log.Text(), "Unknown method"), 3) << log.Text();  // zeta, query, _weird
  EXPECT_THAT(log.Text(), HasSubstr("[INFO] pid["));
  // The line end straight after the name shows that none of the command's arguments are logged
  // with it.
  EXPECT_THAT(log.Text(), HasSubstr("Unknown method zeta\n"));
}

TEST_F(CommandDigest, ManyArgumentsSortLikeFew) {
  // Past a few dozen elements the sort takes another road; the order must not change.
  std::vector<std::string> keys;
  // Builds 42 keys, three first letters times fourteen second letters, from "zz" down to "xm".
  // They are in exactly reversed order, so a sort that did nothing would fail. No key holds a
  // digit, and no second letter is a hex character, so each key appears unchanged in the digest.
  for (char a = 'z'; a >= 'x'; --a)
    for (char b = 'z'; b >= 'm'; --b) keys.push_back(std::string{a, b});
  // The same keys go to the top level and into the filter, because both levels are sorted for
  // "find" and both must handle long lists.
  mongo::Value doc = mongo::Value::Doc({{"find", mongo::Value::String("c")}});
  mongo::Value filter = mongo::Value::Doc();
  for (const auto& k : keys) {
    doc.Append(k, mongo::Value::Int32(1));
    filter.Append(k, mongo::Value::Int32(1));
  }
  // Appended last but expected first: "filter" sorts before any key starting with "x", "y" or "z".
  doc.Append("filter", filter);
  std::vector<std::string> sorted = keys;
  // The expected order is worked out here on plain strings, independently of the digest code's own
  // sort.
  std::sort(sorted.begin(), sorted.end());
  std::string args, inner;
  for (const auto& k : sorted) {
    args += (args.empty() ? "" : ", ") + k + ":?";
    inner += (inner.empty() ? "" : ", ") + k + ":?";
  }
  // Guards the point of the test: with fewer keys it would still pass, but without reaching the
  // sort's path for long lists.
  ASSERT_GT(keys.size(), 32u);
  EXPECT_EQ(Digest(doc), "c.find(filter:{" + inner + "}, " + args + ")");
}

// Checks that each listed command is known, takes its collection from the right place and sorts
// its arguments only where it should.
TEST_F(CommandDigest, EveryTableRow) {
  LogCapture log(log::kInfo);
  const std::vector<std::string> with_collection = {
      "aggregate", "count", "distinct", "mapreduce", "geonear", "geosearch", "delete", "find", "findandmodify",
      "getmore", "insert", "killcursors", "parallelcollectionscan", "update", "plancachelistfilters",
      "plancachesetfilter", "plancacheclearfilters", "plancachelistqueryshapes", "plancachelistplans",
      "plancacheclear", "cleanuporphaned", "mergechunks", "shardcollection", "split", "movechunk",
      "renamecollection", "drop", "create", "clonecollection", "clonecollectionascapped", "converttocapped",
      "createindexes", "listindexes", "dropindexes", "deleteindexes", "compact", "collmod", "reindex", "touch",
      "collstats", "datasize", "indexstats"};
  // The commands whose arguments are sorted. The others keep the document's order, so moving a
  // command between the two groups changes its digest text and ID.
  const std::vector<std::string> sorted = {"find", "findandmodify", "delete", "insert", "update"};
  const std::vector<std::string> without_collection = {
      "group", "geowalk", "eval", "getlasterror", "getpreverror", "reseterror", "logout", "authenticate",
      "copydbgetnonce", "getnonce", "authschemaupgrade", "saslstart", "saslcontinue", "copydbsaslstart",
      "createuser", "updateuser", "dropuser", "dropallusersfromdatabase", "grantrolestouser",
      "revokerolesfromuser", "usersinfo", "createrole", "updaterole", "droprole", "dropallrolesfromdatabase",
      "grantprivilegestorole", "revokeprivilegesfromrole", "grantrolestorole", "revokerolesfromrole", "rolesinfo",
      "invalidateusercache", "replsetfreeze", "replsetgetstatus", "replsetinitiate", "replsetmaintenance",
      "replsetreconfig", "replsetstepdown", "replsetsyncfrom", "resync", "applyops", "ismaster", "replsetgetconfig",
      "flushrouterconfig", "addshard", "balancerstart", "balancerstatus", "balancerstop", "checkshardingindex",
      "enablesharding", "listshards", "removeshard", "getshardmap", "getshardversion", "setshardversion",
      "shardingstate", "unsetsharding", "splitchunk", "splitvector", "mediankey", "moveprimary", "isdbgrid",
      "addshardtozone", "removeshardfromzone", "updatezonekeyrange", "copydb", "dropdatabase", "listcollections",
      "clone", "filemd5", "fsync", "clean", "connpoolsync", "connectionstatus", "setparameter", "getparameter",
      "repairdatabase", "repaircursor", "shutdown", "logrotate", "killop", "setfeaturecompatibilityversion",
      "explain", "listdatabases", "dbhash", "driveroidtest", "listcommands", "availablequeryoptions", "buildinfo",
      "connpoolstats", "shardconnpoolstats", "dbstats", "cursorinfo", "diaglogging", "getcmdlineopts", "netstat",
      "ping", "profile", "validate", "top", "whatsmyuri", "getlog", "hostinfo", "serverstatus", "features",
      "isself", "currentop", "getfreemonitoringstatus", "handshake", "recvchunkabort", "recvchunkcommit",
      "recvchunkstart", "recvchunkstatus", "replsetfresh", "mapreduce.shardedfinish", "transfermods",
      "replsetheartbeat", "replsetgetrbid", "migrateclone", "replsetelect", "writebacksqueued", "writebacklisten",
      "configsvrbalancerstatus", "testdistlockwithskew", "testdistlockwithsynccluster", "captrunc", "emptycapped",
      "godinsert", "hashbsonelement", "journallatencytest", "sleep", "replsettest", "forceerror",
      "skewclockcommand", "configurefailpoint", "logapplicationmessage", "replsetupdateposition",
      "appendoplognote", "dotxn", "refreshlogicalsessioncachenow", "committransaction", "aborttransaction",
      "preparetransaction", "clearlog", "endsessions"};
  // Catches a name lost from either list, which the loops below would otherwise pass over
  // silently.
  ASSERT_EQ(with_collection.size() + without_collection.size(), 186u);
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  for (const auto& name : with_collection) {
    // "b" is put before "a" on purpose: a sorting command must give "(a:?, b:?)" and the others
    // "(b:?, a:?)", so the output shows which group the name is in.
    auto doc = mongo::Value::Doc({{name, mongo::Value::String("c")},
                                  {"b", mongo::Value::Int32(1)},
                                  {"a", mongo::Value::Int32(1)}});
    std::string want = "c." + name + (has(sorted, name) ? "(a:?, b:?)" : "(b:?, a:?)");
    if (name == "getmore") want = "";      // its collection is a "collection" element
    if (name == "killcursors") want = "";  // refused: no cursors
    EXPECT_EQ(Digest(doc), want) << name;
    // A collection that is not a text: no digest.
    EXPECT_EQ(Digest(mongo::Value::Doc({{name, mongo::Value::Int32(5)}, {"collection", mongo::Value::String("c")}})),
              name == "getmore" ? "c.getmore()" : "")
        << name;
  }
  for (const auto& name : without_collection) {
    // The value is a number, which would mean no digest for a command that needs a collection. A
    // name filed in the wrong group therefore fails here.
    auto doc = mongo::Value::Doc({{name, mongo::Value::Int32(1)},
                                  {"b", mongo::Value::Int32(1)},
                                  {"a", mongo::Value::Int32(1)}});
    std::string want = name + "(b:?, a:?)";
    if (name == "authenticate" || name == "saslstart") want = "";  // refused: no user / no mechanism
    EXPECT_EQ(Digest(doc), want) << name;
  }
  // A digest looks the same for a known unsorted command and could hide a missing table row, so
  // the log is what proves that every name was recognised.
  EXPECT_THAT(log.Text(), Not(HasSubstr("Unknown method")));
  EXPECT_THAT(log.Text(), HasSubstr("invalid args for command [killcursors] err=no cursors"));
  EXPECT_THAT(log.Text(), HasSubstr("invalid args for command [authenticate] err=no user"));
  EXPECT_THAT(log.Text(), HasSubstr("invalid args for command [saslstart] err=no mechanism"));
}

// Calls the three argument checks directly. An empty result means accepted; any other text is the
// reason that appears after "err=" in the log.
TEST_F(CommandDigest, ArgumentChecks) {
  struct Case {
    // A plain function pointer, so one table can drive all three checks, which share this
    // signature.
    std::string (*check)(const mongo::Value&);
    const char* doc;
    const char* want;
  } cases[] = {
      {CheckKillCursorsArgs, R"({"killCursors":"c"})", "no cursors"},
      {CheckKillCursorsArgs, R"({"cursors":5})", "cursors type int32"},
      {CheckKillCursorsArgs, R"({"cursors":"x"})", "cursors type string"},
      {CheckKillCursorsArgs, R"({"cursors":[{"$numberLong":"1"},2.5]})", "cursor type float64"},
      {CheckKillCursorsArgs, R"({"cursors":[{"$numberLong":"1"},{"a":1}]})", "cursor type primitive.D"},
      {CheckKillCursorsArgs, R"({"cursors":[]})", ""},
      {CheckKillCursorsArgs, R"({"cursors":[1],"cursors":[{"$numberLong":"1"}]})", ""},
      {CheckAuthenticateArgs, R"({})", "no user"},
      {CheckAuthenticateArgs, R"({"user":null})", "user type <nil>"},
      {CheckAuthenticateArgs, R"({"user":true})", "user type bool"},
      {CheckAuthenticateArgs, R"({"user":1,"user":"u"})", ""},
      {CheckSaslStartArgs, R"({})", "no mechanism"},
      {CheckSaslStartArgs, R"({"mechanism":1})", "unsupported mechanism type int32"},
      {CheckSaslStartArgs, R"({"mechanism":"PLAIN"})", "PLAIN with no payload"},
      {CheckSaslStartArgs, R"({"mechanism":"PLAIN","payload":[1]})", "PLAIN with payload type primitive.A"},
      {CheckSaslStartArgs, R"({"mechanism":"PLAIN","payload":"a\u0000b"})", ""},
      {CheckSaslStartArgs, R"({"mechanism":"PLAIN","payload":"\u0000b"})", "PLAIN with 2 parts"},
      {CheckSaslStartArgs, R"({"mechanism":"PLAIN","payload":{"$binary":"a\u0000a\u0000pw"}})", ""},
      {CheckSaslStartArgs, R"({"mechanism":"PLAIN","payload":"a\u0000b\u0000pw"})", "PLAIN with 3 parts"},
      {CheckSaslStartArgs, R"({"mechanism":"PLAIN","payload":"abc"})", "PLAIN with 1 parts"},
      {CheckSaslStartArgs, R"({"mechanism":"SCRAM-SHA-1","payload":"xxx"})", ""},
      {CheckSaslStartArgs, R"({"mechanism":"SCRAM-SHA-1","payload":{"$binary":"n,,n=u,r=x"}})", ""},
      {CheckSaslStartArgs, R"({"mechanism":"SCRAM-SHA-1","payload":"y,,n=u,r=x"})", "SCRAM-SHA-1 with 4 parts"},
      {CheckSaslStartArgs, R"({"mechanism":"SCRAM-SHA-256","payload":"n,,n=u"})", "SCRAM-SHA-256 with 3 parts"},
      {CheckSaslStartArgs, R"({"mechanism":"SCRAM-SHA-256","payload":""})", "SCRAM-SHA-256 with 1 parts"},
      {CheckSaslStartArgs, R"({"mechanism":"GSSAPI","payload":"x"})", "unsupported mechanism GSSAPI"},
  };
  // Where a key is repeated, the last one counts: a "cursors" array of int32 followed by one of
  // int64 passes. PLAIN payloads are split at zero bytes: "a", "a", "pw" passes, while "a", "b",
  // "pw" is refused as 3 parts, so the number of parts is not the whole test. SCRAM payloads are
  // split at commas: "n,,n=u,r=x" passes, and "y,,n=u,r=x" is refused with the same 4 parts.
  for (const auto& c : cases) EXPECT_EQ(c.check(Doc(c.doc)), c.want) << c.doc;
}

TEST_F(CommandDigest, RefusalsAreWarnedOncePerText) {
  LogCapture log(log::kInfo);
  // Plain JSON integers arrive as int32, which the cursor check refuses. Cursor IDs that should
  // pass are written with "$numberLong".
  auto int32_cursors = Doc(R"({"killCursors":"c","cursors":[1,2]})");
  EXPECT_EQ(Digest(int32_cursors), "");
  // The second call logs nothing new but must still be refused: remembering a text silences the
  // line, not the check.
  EXPECT_EQ(Digest(int32_cursors), "");
  EXPECT_EQ(Digest(Doc(R"({"killCursors":"d","cursors":[3]})")), "");
  EXPECT_EQ(Digest(Doc(R"({"killCursors":"c","cursors":5.5})")), "");
  EXPECT_EQ(Digest(Doc(R"({"zeta":1})")), "zeta()");
  // "Zeta" has the same lower-case form as "zeta", so it shares the earlier report and the same
  // digest text.
  EXPECT_EQ(Digest(Doc(R"({"Zeta":2})")), "zeta()");
  const std::string text = log.Text();
  // Four refused documents leave two warnings, because the reason is what is remembered:
  // collections "c" and "d" share "cursor type int32", and the float64 case is a new reason. The
  // unknown name is logged at INFO and does not count here.
  EXPECT_EQ(Count(text, "[WARN] pid["), 2) << text;
  EXPECT_EQ(Count(text, "invalid args for command [killcursors] err=cursor type int32\n"), 1) << text;
  EXPECT_EQ(Count(text, "invalid args for command [killcursors] err=cursors type float64\n"), 1) << text;
  EXPECT_EQ(Count(text, "Unknown method zeta\n"), 1) << text;
}

TEST_F(CommandDigest, LengthLimitCoversThePrefixAndCutsAtExactlyTheLimit) {
  // With 10 bytes, "orders.find(a:?)" is cut to "orders.fin". The query form gives the same text,
  // since its 7-byte prefix leaves room for just 3 more.
  SetMaxDigestLength(10);
  EXPECT_EQ(Digest(Doc(R"({"find":"orders","a":1})")), "orders.fin");
  EXPECT_EQ(Digest(Doc(R"({"find":"abc"})")), "abc.find()");   // 9 bytes, then ")"
  EXPECT_EQ(Digest(Doc(R"({"find":"abcd"})")), "abcd.find(");  // 10 bytes: cut, no ")"
  EXPECT_EQ(Digest(Doc(R"({"a":1})"), true, "orders."), "orders.fin");
  // A value out of range selects 65000 instead of keeping the old limit: the first round starts
  // from 10 and must not stay there. 65001 is the nearest value above the range.
  for (int64_t n : {0, -1, 70000, 65001}) {
    SetMaxDigestLength(n);
    EXPECT_EQ(MaxDigestLength(), 65000) << n;
  }
  // One byte is the smallest limit accepted, so it is used as given and not replaced like 0.
  SetMaxDigestLength(1);
  EXPECT_EQ(Digest(Doc(R"({"ping":1})")), "p");
}

// A command without a usable collection is described in the debug log by its structure. Field
// names, braces and brackets stay, and the values are left out at every depth, including inside
// arrays.
TEST_F(CommandDigest, DebugLinesCarryKeysNeverValues) {
  // The structure line is written at debug level, so a capture at INFO would make the two negative
  // checks below pass without testing anything.
  LogCapture log(log::kDebug);
  // The empty collection name is what triggers the line. The two values sit at different depths,
  // one directly in the filter and one in a document inside an array.
  EXPECT_EQ(Digest(Doc(R"({"find":"","filter":{"pwd":"hunter2","n":[{"k":"s3cret"}]}})")), "");
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("cannot get collection {find, filter:{pwd, n:[{k}]}}"));
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  EXPECT_THAT(text, Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace bp::digest

namespace bp::digest {
namespace {

// Any client of the database chooses the command keys and a saslStart mechanism: a line end in
// one must not start a line of its own in the log.
TEST_F(CommandDigest, OutsideTextInTheOnceOnlyLinesCannotForgeALine) {
  // Debug level is needed for the last document, whose key structure is logged at that level.
  LogCapture log(log::kDebug);
  // The doubled backslash leaves a backslash and an "n" in the JSON text, which the parser turns
  // into a real line end inside the key or value.
  const char* forged = "\\n1999/12/31 00:00:00 [ERROR] pid[1] forged";
  const std::string docs[] = {
      std::string(R"({"evil)") + forged + R"(":1})",
      std::string(R"({"x\r)") + forged + R"(":1})",
      std::string(R"({"saslStart":1,"mechanism":"GSSAPI)") + forged + R"(","payload":"x"})",
      std::string(R"({"saslStart":1,"mechanism":"M\u0085)") + forged + R"(","payload":"x"})",
      std::string(R"({"find":"","k)") + forged + R"(":1})",  // the DEBUG line's key structure
  };
  // The digests themselves do not matter here, and some of these documents are refused. Each has a
  // different text, so each adds one report.
  for (const auto& d : docs) Digest(Doc(d));
  const std::string text = log.Text();
  // Five reports must give exactly five line ends. A sixth would mean that one from a document
  // reached the log unescaped.
  EXPECT_EQ(Count(text, "\n"), 5) << text;  // one line per report
  EXPECT_EQ(Count(text, "\n1999/12/31"), 0) << text;
  // Looks for a written-out backslash and "n", the escaped form. The match stops at the bracket,
  // so it does not depend on whether the word after it was lower-cased.
  EXPECT_EQ(Count(text, "\\n1999/12/31 00:00:00 ["), 5) << text;
  EXPECT_THAT(text, HasSubstr("Unknown method evil\\n1999/12/31"));
  EXPECT_THAT(text, HasSubstr("Unknown method x\\r\\n1999/12/31"));
  EXPECT_THAT(text, HasSubstr("err=unsupported mechanism GSSAPI\\n1999/12/31"));
  // U+0085 is a line break outside ASCII, so escaping the ASCII control characters alone would not
  // be enough for this case.
  EXPECT_THAT(text, HasSubstr("err=unsupported mechanism M\\u0085\\n1999/12/31"));
  EXPECT_THAT(text, HasSubstr("cannot get collection {find, k\\n1999/12/31"));
}

// Five new 200 KB names a tick grew the agent by a megabyte a tick, each name kept and logged
// whole: what is kept and logged of a name, and how many names are kept, is bounded.
TEST_F(CommandDigest, OnceOnlyReportsKeepAndLogABoundedPartOfABoundedNumberOfTexts) {
  LogCapture log(log::kInfo);
  // 204800 bytes, so the one-letter prefix makes each name 204801 bytes long, the length the
  // shortened log line reports.
  const std::string big(200 * 1024, 'q');
  // The letter goes in front because texts are told apart by the part that is kept. At the far end
  // it would be cut off, and all five names would count as one.
  for (char c : std::string("abcde")) {
    Digest(Doc(R"({")" + std::string(1, c) + big + R"(":1})"));
    Digest(Doc(R"({"saslStart":1,"mechanism":")" + std::string(1, c) + big + R"(","payload":"x"})"));
  }
  std::string text = log.Text();
  // Ten shortened lines must fit in 10 KB, so each may take about 1 KB on average instead of 200
  // KB.
  EXPECT_LT(text.size(), 10u * 1024) << text.substr(0, 2000);
  EXPECT_EQ(Count(text, "Unknown method "), 5);
  EXPECT_EQ(Count(text, "err=unsupported mechanism "), 5);
  EXPECT_EQ(Count(text, "...(204801 bytes)\n"), 5) << text.substr(0, 2000);         // the name
  // The refusal text is measured with its 22 leading characters, so 204801 + 22 = 204823. The
  // shortening applies to the whole reason, not to the mechanism alone.
  EXPECT_EQ(Count(text, "...(204823 bytes)\n"), 5) << text.substr(0, 2000);         // "unsupported mechanism " + it
  // A long name that differs only after what is kept counts as the same name.
  Digest(Doc(R"({"a)" + big + R"(x":1})"));
  EXPECT_EQ(Count(log.Text(), "Unknown method "), 5);

  // The five names and five refusals above already take up places under the limit. Without this
  // reset, the exact counts below would come out five short.
  ResetReportedForTesting();
  LogCapture many(log::kInfo);
  // Goes 500 past the limit, so there are many texts after the first one that no longer fits.
  const size_t n = kMaxReportedTexts + 500;
  for (size_t i = 0; i < n; ++i) {
    std::string name;
    // Writes the index in base 26, lowest digit first: 0 gives "a", 25 gives "z" and 26 gives
    // "ab". The test for an empty name lets 0 produce a letter. No two indexes share a name, so
    // each one is a new text.
    for (size_t v = i; name.empty() || v; v /= 26) name += static_cast<char>('a' + v % 26);
    // The "zz" in front keeps a generated name from spelling a known command, which would not be
    // reported.
    Digest(Doc(R"({"zz)" + name + R"(":1})"));
    Digest(Doc(R"({"saslStart":1,"mechanism":")" + name + R"(","payload":"x"})"));
  }
  text = many.Text();
  // Unknown names and refusals each reach the full limit although they arrive in turns, so the two
  // kinds are counted separately and a flood of one does not silence the other.
  EXPECT_EQ(Count(text, "Unknown method zz"), static_cast<int>(kMaxReportedTexts));
  EXPECT_EQ(Count(text, "err=unsupported mechanism "), static_cast<int>(kMaxReportedTexts));
  // The closing notice appears once for each kind, however many texts follow. It has a colon after
  // "method", so the counts above do not include it.
  EXPECT_EQ(Count(text, "Unknown method: too many different names, no more are logged\n"), 1);
  EXPECT_EQ(Count(text, "invalid args for command: too many different refusals, no more are logged\n"), 1);
}

}  // namespace
}  // namespace bp::digest
