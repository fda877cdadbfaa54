#include "queries/survey/current_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "core/eventually.h"
#include "core/ident.h"
#include "peers/fake_docdb.h"
#include "queries/digest/command_digest.h"
#include "queries/doc_json.h"
#include "runtime/log/log_capture.h"

namespace bp::survey {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using bp::testing::FakeDocDb;
using bp::testing::LogCapture;
using bp::testing::MonitorUser;
using J = nlohmann::json;
using namespace std::chrono_literals;

const char kPass[] = "surv3y-pw";
// Ticks count up from this Unix time, which lies in the past, so times taken from the real clock
// are greater.
constexpr uint32_t kSec = 1700000000;

// Extended JSON carries a 64-bit integer as text, which lets a small value such as 0 reach the
// survey as int64 instead of int32.
J Long(int64_t v) { return J{{"$numberLong", std::to_string(v)}}; }

// A document whose keys reach the server in this order (the test's JSON sorts keys).
J Ordered(std::initializer_list<std::pair<std::string, J>> fields) {
  // In a MongoDB command the first key is the command's name. A plain object holding find, filter
  // and $db would be sorted to $db, filter, find and lose it; an array of pairs keeps the order.
  J pairs = J::array();
  for (const auto& [k, v] : fields) pairs.push_back(J::array({k, v}));
  return J{{"$ordered", pairs}};
}

std::string Hex(uint64_t id) {
  // Sixteen digits and the closing zero byte. Ids are padded on the left, so 0xab becomes
  // "00000000000000ab", as in the metric names.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
  return buf;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// An active operation with a client on shop.orders running a find.
J ActiveFind(int64_t conn, const J& secs, const J& micros, const std::string& client = "10.9.9.9:1") {
  // The two running times are passed as JSON values, so a caller chooses their type: int32, int64,
  // double or, for a decoding failure, a string.
  return J{{"active", true},      {"connectionId", conn}, {"secs_running", secs}, {"microsecs_running", micros},
           {"op", "query"},       {"ns", "shop.orders"},  {"client", client},
           {"command", Ordered({{"find", "orders"}, {"filter", {{"status", "A"}}}, {"$db", "shop"}})}};
}

// The survey against the fake DocumentDB through the real command runner, fed ticks by hand.
struct SurveyFixture {
  LogCapture log{log::kInfo};
  std::unique_ptr<FakeDocDb> db;
  std::shared_ptr<mongo::MongoDBConnector> runner;
  checkin::Table table;
  // Registered under the survey's own task name; the tests read the state back from the table by
  // that name.
  std::shared_ptr<checkin::State> status = table.StartWithTimeout(std::string(kTaskName));
  // Roomy enough that the survey need not wait for a test that leaves its samples unread.
  Chan<Sample> samples{400};
  Chan<api::Event> events{40};
  Chan<SysTime> ticks{0};  // a rendezvous: a tick is taken only once the one before is done
  SurveyOptions options;
  std::mutex mu;
  std::vector<api::Query> offered;
  Done finished;
  std::thread task;

  explicit SurveyFixture(const J& currentop) {
    J scenario = {{"users", {{"mon", MonitorUser(kPass)}}}};
    // A null leaves the key out and the server then rejects currentOp as unknown. An empty object
    // is different: the command works and finds no operations.
    if (!currentop.is_null()) scenario["currentop"] = currentop;
    db = std::make_unique<FakeDocDb>(scenario);
    mongo::ConnSettings settings;
    settings.host = "127.0.0.1";
    settings.port = db->port_text();
    settings.user = "mon";
    settings.pass = kPass;
    auto r = mongo::MongoDBConnector::New(settings);
    // A constructor cannot use the ASSERT macros, which return from the function; the exception
    // fails the test instead.
    if (!r.ok()) throw std::runtime_error(r.error().message());
    runner = *r;
    options.host_id = 4242;
  }
  // Kept apart from the constructor so that a test can set options and replies before the survey
  // thread reads them.
  void Start() {
    task = std::thread([this] {
      DigestOffer offer = [this](const api::Query& q) {
        // The survey calls this on its own thread while the test may be reading the list, hence
        // the lock.
        std::lock_guard lk(mu);
        offered.push_back(q);
        return 1;
      };
      getProcesslistMockable(samples, ticks, offer, &events, *status, options, *runner);
      // Closed on whichever way the survey returns, so a test can tell that it ended by itself
      // while the tick channel was still open.
      finished.close();
    });
  }
  ~SurveyFixture() {
    // Closing must come before the join: a survey waiting for its next tick would otherwise never
    // return. The joinable check covers tests that use the fixture without Start.
    ticks.close();
    if (task.joinable()) task.join();
  }
  // False when the survey has ended and takes no more ticks.
  bool Tick(uint32_t sec) { return ticks.send_for(SysTime(std::chrono::seconds(sec)), 10s) == SendStatus::kOk; }
  // Empty when no sample arrives within ten seconds.
  std::optional<Sample> Next() { return samples.recv_for(10s).value; }
  // Waits until the survey has taken this tick, so the one before it is finished; this one may
  // still be under way.
  void Settle(uint32_t sec) { ASSERT_TRUE(Tick(sec)); }
  // Gives up silently at the deadline; it is the checks after the call that fail if commands are
  // still lacking.
  void WaitCommands(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (db->CommandsNamed("currentOp").size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
  }
  std::vector<api::Query> Offered() {
    std::lock_guard lk(mu);
    return offered;
  }
};

// Eight operations come in: five active with a usable namespace, one idle, one internal and one
// unknown. The callers add up to only 6, because the internal one has no client and the loopback
// host scrubs to an empty key.
TEST(Survey, GaugesFamiliesTotalsAndDigestsOfOneReply) {
  // Operations of two types; numbers as int32, int64 and double.
  J command_ops = J::array({
      // Idle, waiting for a lock, two users: counted under its caller only.
      {{"active", false}, {"client", "10.0.0.1:5001"}, {"connectionId", 12}, {"waitingForLock", true},
       {"secs_running", 100}, {"effectiveUsers", {{{"user", "app"}, {"db", "shop"}}, {{"user", "x"}, {"db", "y"}}}}},
      // Internal: no client.
      {{"active", true}, {"op", "none"}, {"ns", "local.oplog.rs"}, {"secs_running", 1000}},
      // A system namespace has three parts: no digest, unknown under its caller.
      {{"active", true}, {"client", "10.0.0.3:1"}, {"ns", "shop.system.profile"}, {"op", "query"},
       {"command", {{"find", "system.profile"}}}},
      // The survey's own command, from a loopback IPv6 client whose host scrubs to nothing.
      {{"active", true}, {"client", "[::1]:27017"}, {"ns", "admin.$cmd"}, {"op", "command"},
       {"command", Ordered({{"currentOp", 1}, {"op", "command"}, {"$db", "admin"}})}, {"secs_running", 0},
       {"microsecs_running", 20}},
      {{"active", true}, {"client", "10.0.0.2:6001"}, {"ns", "shop.orders"}, {"op", "remove"},
       {"command", {{"q", {{"status", 1}}}, {"limit", 1}}}, {"connectionId", 13}, {"secs_running", Long(0)},
       {"microsecs_running", 7.0}, {"locks", {{"Global", "w"}, {"Database", "w"}, {"Collection", "w"}}}},
      // A legacy query without a filter.
      {{"active", true}, {"client", "10.0.0.2:6002"}, {"ns", "shop.orders"}, {"op", "query"}, {"query", J::object()}},
  });
  J a = ActiveFind(11, 2, Long(2500000), "10.0.0.1:5000");
  // This plan alone feeds total_collscan and the no_index counters; the IXSCAN of the other find
  // must not.
  a["planSummary"] = "COLLSCAN";
  a["locks"] = {{"Global", "r"}, {"Database", "r"}, {"Collection", "r"}, {"OpLog", "X"}};
  a["effectiveUsers"] = J::array({{{"user", "app"}, {"db", "shop"}}});
  // Waiting times are summed over locks and modes, whatever the number type: 10 + 5 + 1 = 16
  // microseconds. The whole sum goes to the caller, to the user and to the database lock.
  a["lockStats"] = {{"Global", {{"timeAcquiringMicros", {{"r", Long(10)}, {"w", 5}}}}},
                    {"oplog", {{"timeAcquiringMicros", {{"W", 1.0}}}}}};
  J b = ActiveFind(14, 1.0, 1000000, "10.0.0.2:6000");
  // The path goes to the second pair, which is the filter, then to its value. Only "A" becomes
  // "B", and since digests replace values by "?", the two finds fall under one key.
  b["command"]["$ordered"][1][1]["status"] = "B";
  b["planSummary"] = "IXSCAN { status: 1 }";
  // With no database lock here, the global family counts three operations while the database and
  // collection families see only two.
  b["locks"] = {{"Global", "r"}};
  b["effectiveUsers"] = J::array({{{"user", "app"}, {"db", "shop"}}});

  SurveyFixture f(J{{"command", command_ops}, {"find", J::array({a, b})}});
  f.Start();
  ASSERT_TRUE(f.Tick(kSec));
  auto s = f.Next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 4242u);
  EXPECT_EQ(s->Timestamp.seconds(), kSec);

  // Digests are lower case and leave out $db. The metric names carry the hash of the text, not the
  // text itself.
  const std::string find = Hex(IDFromString("orders.find(filter:{status:?})"));
  const std::string own = Hex(IDFromString("currentop(op:?)"));
  const std::string remove = Hex(IDFromString("orders.delete(status:?)"));
  const std::string legacy = Hex(IDFromString("orders.find()"));
  const std::string p = "mongo.processlist.";
  const std::string t = "mongo.totals.processlist.";
  std::map<std::string, double> want = {
      {p + "total_inprog", 8}, {p + "total_active", 5}, {p + "total_inactive", 1}, {p + "total_unknown", 1},
      {p + "total_internal", 1}, {p + "total_blocked", 1}, {p + "total_collscan", 1},
      // Callers: the idle and the COLLSCAN find from 10.0.0.1; a running time counts once
      // (max of 2 s and 2.5 s, not their sum).
      {p + "callers.10_0_0_1.count", 2}, {p + "callers.10_0_0_1.active", 1}, {p + "callers.10_0_0_1.unknown", 0},
      {p + "callers.10_0_0_1.blocked", 1}, {p + "callers.10_0_0_1.no_index.tput", 1},
      {p + "callers.10_0_0_1.time_us", 2500000}, {p + "callers.10_0_0_1.lock_time_us", 16},
      {p + "callers.10_0_0_2.count", 3}, {p + "callers.10_0_0_2.active", 3},
      {p + "callers.10_0_0_2.time_us", 1000007}, {p + "callers.10_0_0_3.count", 1},
      {p + "callers.10_0_0_3.unknown", 1}, {p + "callers.10_0_0_3.time_us", 0},
      {t + "callers.count", 6}, {t + "callers.active", 4}, {t + "callers.unknown", 1}, {t + "callers.blocked", 1},
      {t + "callers.no_index.tput", 1}, {t + "callers.time_us", 3500007}, {t + "callers.lock_time_us", 16},
      // One user for the two finds; the idle operation has two users and counts for none.
      {p + "users.app.count", 2}, {p + "users.app.time_us", 3500000}, {p + "users.app.lock_time_us", 16},
      {p + "users.app.no_index.tput", 1}, {p + "users.app.blocked", 0}, {t + "users.count", 2},
      // Two finds share one digest key.
      {p + "query." + find + ".count", 2}, {p + "query." + find + ".time_us", 3500000},
      {p + "query." + own + ".count", 1}, {p + "query." + own + ".time_us", 20},
      {p + "query." + remove + ".time_us", 7}, {p + "query." + legacy + ".count", 1}, {t + "query.count", 5},
      {p + "op.query.count", 3}, {p + "op.command.count", 1}, {p + "op.remove.count", 1}, {t + "op.time_us", 3500027},
      {p + "lock.global.intent_shared.count", 2}, {p + "lock.global.intent_exclusive.count", 1},
      {p + "lock.database.intent_shared.lock_time_us", 16}, {p + "lock.collection.intent_exclusive.time_us", 7},
      {t + "lock.global.count", 3}, {t + "lock.global.time_us", 3500007},
  };
  for (const auto& [name, value] : want) {
    // Stops at the first missing name, so the value is only read from a metric that exists.
    ASSERT_TRUE(s->Has(name)) << name;
    EXPECT_EQ(s->Get(name).Value, value) << name;
    EXPECT_EQ(s->Get(name).Type, 'g') << name;
  }
  // callers 3 keys x 7 + 7, users 1 x 5 + 5, query 4 x 5 + 5, op 3 x 5 + 5, three lock families
  // of 2 keys x 5 + 5, and the 7 totals. The "X" mode of lock.oplog writes no family at all.
  EXPECT_EQ(s->GetNumMetrics(), 135u);
  for (const auto& [name, point] : s->GetAll()) {
    // Two dots in a row would mean an empty key, as the scrubbed loopback host would give.
    EXPECT_THAT(name, Not(HasSubstr(".."))) << name;
    EXPECT_THAT(name, Not(HasSubstr("oplog"))) << name;
  }

  // Every active operation with a digest is offered, repeats included: the queue decides.
  std::vector<std::string> texts;
  for (const auto& q : f.Offered()) {
    EXPECT_EQ(q.Id, IDFromString(q.Digest));
    EXPECT_EQ(q.Created, 0u);
    EXPECT_EQ(q.Type, "");
    EXPECT_FALSE(q.Tags.has_value());
    texts.push_back(q.Digest);
  }
  // The order is that of the replies: the command type is asked before find, and within a reply
  // the operations keep their places. The idle, internal and system namespace operations offer
  // nothing.
  EXPECT_EQ(texts, (std::vector<std::string>{"currentop(op:?)", "orders.delete(status:?)", "orders.find()",
                                             "orders.find(filter:{status:?})", "orders.find(filter:{status:?})"}));
  EXPECT_FALSE(f.events.try_recv().ok());  // threshold 0: no events
  // A received sample does not prove that the round is over. The next tick being taken does, so
  // the state is read after it.
  f.Settle(kSec + 1);
  EXPECT_EQ(f.table.Get(std::string(kTaskName)), checkin::kOK);

  // The 23 types in order, each {currentOp: 1, op: type} on admin.
  auto cmds = f.db->CommandsNamed("currentOp");
  // At least, not exactly, because the extra tick above has started a second round; the loop
  // checks the first one.
  ASSERT_GE(cmds.size(), kOpTypes.size());
  for (size_t i = 0; i < kOpTypes.size(); ++i) {
    EXPECT_EQ(cmds[i]["db"], "admin");
    EXPECT_EQ(cmds[i]["doc"]["currentOp"], 1);
    EXPECT_EQ(cmds[i]["doc"]["op"], std::string(kOpTypes[i]));
  }
}

TEST(Survey, NoOperationGivesNoSampleAndABadReplyCostsOnlyItsType) {
  SurveyFixture f(J::object());
  f.Start();
  f.Settle(kSec);
  f.Settle(kSec + 1);
  f.WaitCommands(2 * kOpTypes.size());  // the second tick has asked everything before the change
  EXPECT_FALSE(f.samples.try_recv().ok());
  EXPECT_EQ(f.table.Get(std::string(kTaskName)), checkin::kError);

  J text_number = ActiveFind(5, "5", 0);
  f.db->Update({{"currentop",
                 {{"insert", J::array({text_number})},
                  {"update", {{"$error", {{"code", 2}, {"codeName", "BadValue"}, {"errmsg", "bad op"}}}}},
                  {"find", J::array({ActiveFind(6, 0, 5)})}}}});
  ASSERT_TRUE(f.Tick(kSec + 2));
  auto s = f.Next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get("mongo.processlist.total_inprog").Value, 1);
  EXPECT_EQ(s->Get("mongo.processlist.total_active").Value, 1);
  // The tick's status follows its sample, and no other tick runs yet: the bad reply of the next
  // one marks the status "Error" while that tick is under way.
  bp::testing::Eventually([&] { return f.table.Get(std::string(kTaskName)) == checkin::kOK; });
  f.Settle(kSec + 3);
  const std::string text = f.log.Text();
  EXPECT_THAT(text, HasSubstr("getProcesslist(...): cannot decode string into"));
  EXPECT_THAT(text, HasSubstr("getProcesslist(...): (BadValue) bad op\n"));
  EXPECT_THAT(text, Not(HasSubstr("exiting")));
}

TEST(Survey, OneEventPerLongRunningOperationWhileItPersists) {
  SurveyFixture f(J::object());
  // Set before Start, since the survey thread reads the options.
  f.options.long_running_threshold = 1s;
  J long_op = ActiveFind(7, 3, Long(3000000));
  // Both fields hold the same second: counted once it is not over the threshold.
  J one_second = ActiveFind(9, 1, 1000000);
  J under = ActiveFind(8, 0, 900000);
  // Fifty seconds is far over the threshold, yet an operation with connection id 0 raises no
  // event.
  J no_connection = ActiveFind(0, 50, 0);
  auto with = [&](bool long_one) {
    // The three operations that never raise an event stay in each reply, so a sample arrives even
    // in the round without the long one and can be waited for.
    J ops = J::array({one_second, under, no_connection});
    if (long_one) ops.push_back(long_op);
    f.db->Update({{"currentop", {{"find", ops}}}});
  };
  with(true);
  f.Start();
  // The long operation is seen in three rounds in a row but must be reported in the first only.
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(f.Tick(kSec + i));
    ASSERT_TRUE(f.Next());
  }
  auto ev = f.events.recv_for(5s);
  ASSERT_TRUE(ev.ok());
  const uint64_t id = IDFromString("orders.find(filter:{status:?})");
  EXPECT_EQ(ev.value->Type, "Long Running Query");
  EXPECT_EQ(ev.value->Level, "info");
  EXPECT_EQ(ev.value->Host, 4242u);
  EXPECT_EQ(ev.value->Metric, "host.queries.q." + Hex(id) + ".time_us");
  EXPECT_EQ(ev.value->Digest, id);
  EXPECT_EQ(ev.value->Duration, 3.0);
  EXPECT_EQ(ev.value->Message, "Query " + Hex(id) + " on namespace 'shop.orders' has been running for 3 seconds.");
  EXPECT_EQ(ev.value->UUID.size(), 32u);
  // The first tick is kSec itself, so a start time copied from it, or set three seconds before it,
  // would fail here.
  EXPECT_GT(ev.value->Start, kSec);
  EXPECT_EQ(ev.value->Group, "");
  EXPECT_FALSE(f.events.try_recv().ok());

  // Gone for one tick: forgotten, so its return is a new event.
  with(false);
  ASSERT_TRUE(f.Tick(kSec + 3));
  // The sample is built from the replies of the whole round, so once it is here the scenario can
  // be changed without affecting that round.
  ASSERT_TRUE(f.Next());
  with(true);
  ASSERT_TRUE(f.Tick(kSec + 4));
  ASSERT_TRUE(f.Next());
  // Ends the round of the returned operation, so its event is already queued and can be taken
  // without waiting. The round this tick starts sees the operation again and must add no second
  // event.
  f.Settle(kSec + 5);
  ASSERT_TRUE(f.events.try_recv().ok());
  EXPECT_FALSE(f.events.try_recv().ok());
}

// A refusal is recognised by the code name or by the number alone, 13 or 59. Missing privileges
// end in kError with two warnings, an unknown command in kWarn with one.
TEST(Survey, RefusedCurrentOpEndsTheSurvey) {
  struct Case {
    const char* what;
    J currentop;  // null: the server does not know the command
    int warnings;
    const char* first;
    std::string_view status;
  } cases[] = {
      {"unauthorized by name",
       {{"$all", {{"$error", {{"code", 13}, {"codeName", "Unauthorized"},
                             {"errmsg", "not authorized on admin to execute command { currentOp: 1 }"}}}}}},
       2, "getProcesslist: no privileges for currentOp; exiting : (Unauthorized) not authorized on admin",
       checkin::kError},
      {"unauthorized by code 13 alone",
       {{"$all", {{"$error", {{"code", 13}, {"errmsg", "not authorized on admin to execute command"}}}}}}, 2,
       "getProcesslist: no privileges for currentOp; exiting : not authorized on admin", checkin::kError},
      {"unknown command", nullptr, 1,
       "getProcesslist: currentOp unsupported; exiting : (CommandNotFound) no such command: 'currentOp'",
       checkin::kWarn},
      {"unknown command by code 59 alone", {{"$all", {{"$error", {{"code", 59}, {"errmsg", "unknown command"}}}}}}, 1,
       "getProcesslist: currentOp unsupported; exiting : unknown command", checkin::kWarn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SurveyFixture f(c.currentop);
    f.Start();
    ASSERT_TRUE(f.Tick(kSec));
    // Nobody closes the tick channel here, so the survey must have left its loop on its own.
    ASSERT_TRUE(f.finished.wait_for(10s));
    EXPECT_FALSE(f.samples.try_recv().ok());
    // The first refusal stops the round as well: the remaining types are not asked.
    EXPECT_EQ(f.db->CommandsNamed("currentOp").size(), 1u);
    EXPECT_EQ(f.table.Get(std::string(kTaskName)), c.status);
    const std::string text = f.log.Text();
    EXPECT_EQ(Count(text, "[WARN] pid["), c.warnings) << text;
    EXPECT_THAT(text, HasSubstr(c.first));
    // Matches only the general warning with "(...)" in its name, not the specific one that says
    // "exiting". With two warnings it must occur once, with one warning not at all.
    const std::string second = "[WARN] pid[" + std::to_string(log::Pid()) + "] getProcesslist(...): ";
    EXPECT_EQ(Count(text, second), c.warnings - 1) << text;
  }
}

// A refusal ends the survey where it comes: what the types before it found in that tick (a digest,
// a long-running event, the gauges) goes nowhere.
TEST(Survey, ARefusalPartWayThroughATickSendsNothingOfIt) {
  struct Case {
    const char* what;
    J refusal;
  } cases[] = {
      {"unknown command", {{"$error", {{"code", 59}, {"codeName", "CommandNotFound"}, {"errmsg", "no such command"}}}}},
      {"unauthorized", {{"$error", {{"code", 13}, {"codeName", "Unauthorized"}, {"errmsg", "not authorized"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fourth type asked for is refused; the first holds a find running for 30 s.
    SurveyFixture f(J{{"command", J::array({ActiveFind(7, 30, Long(30000000))})}, {std::string(kOpTypes[3]), c.refusal}});
    f.options.long_running_threshold = 2s;
    f.Start();
    ASSERT_TRUE(f.Tick(kSec));
    ASSERT_TRUE(f.finished.wait_for(10s));
    EXPECT_EQ(f.db->CommandsNamed("currentOp").size(), 4u);
    EXPECT_FALSE(f.samples.try_recv().ok());
    EXPECT_FALSE(f.events.try_recv().ok());
    EXPECT_TRUE(f.Offered().empty());
    EXPECT_THAT(f.log.Text(), HasSubstr("exiting : "));
  }
}

TEST(Survey, OperationDigestOfEachForm) {
  LogCapture log(log::kInfo);
  struct Case {
    const char* ns;
    const char* op;
    const char* command;
    const char* query;
    const char* want;
  } cases[] = {
      {"shop.orders", "query", "{}", "{}", "orders.find()"},
      {"shop.Orders_2024", "query", "{}", R"({"b":1,"a":1})", "orders_?.find(a:?, b:?)"},
      // The legacy query of admin.$cmd is a command: no prefix, no find.
      {"admin.$cmd", "command", "{}", R"({"isMaster":1,"b":1,"a":2})", "ismaster(b:?, a:?)"},
      {"shop.orders", "remove", R"({"limit":1,"q":{"status":1,"a":{"$gt":1}}})", "{}", "orders.delete(a:{$gt:?}, status:?)"},
      {"shop.orders", "remove", R"({"limit":1})", "{}", ""},
      {"shop.orders", "remove", R"({"q":5})", "{}", "orders.delete()"},
      {"shop.orders", "update", R"({"update":"orders","updates":[],"ordered":true})", "{}",
       "orders.update(ordered:?, updates:?)"},
      {"shop.orders", "command", R"({"count":"orders","query":{"b":1,"a":1}})", R"({"x":1})",
       "orders.count(query:{b:?, a:?})"},
      {"shop.system.profile", "query", "{}", "{}", ""},
      {"shop", "query", "{}", "{}", ""},
      {"", "query", "{}", "{}", ""},
      {"shop.orders", "command", R"({"count":5})", "{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns + std::string(" ") + c.op + " " + c.command);
    auto cmd = bp::testing::Doc(c.command);
    auto qry = bp::testing::Doc(c.query);
    InProgressData op;
    op.Active = true;
    op.Ns = c.ns;
    op.Op = c.op;
    op.Command = cmd;
    op.Query = qry;
    EXPECT_EQ(OperationDigest(op), c.want);
  }
  EXPECT_THAT(log.Text(), HasSubstr("[WARN] pid[" + std::to_string(log::Pid()) +
                                    "] cannot transform type int32 to a BSON Document\n"));
}

// An absent "query" is read as an empty one, with the DEBUG line of a conversion that failed.
TEST(Survey, AbsentQueryIsEmptyWithADebugLine) {
  const auto empty = bp::testing::Doc("{}");
  struct Case {
    const char* what;
    std::optional<mongo::Value> command;
    std::optional<mongo::Value> query;
    bool line;
  } cases[] = {
      {"both absent", std::nullopt, std::nullopt, true},
      {"query absent, command empty", empty, std::nullopt, true},
      {"query present", std::nullopt, empty, false},
  };
  for (const auto& c : cases) {
    LogCapture log(log::kDebug);
    InProgressData op;
    op.Active = true;
    op.Ns = "shop.orders";
    op.Op = "query";
    op.Command = c.command;
    op.Query = c.query;
    EXPECT_EQ(OperationDigest(op), "orders.find()") << c.what;
    EXPECT_EQ(log.Text().find("] Nil input MongoBson\n") != std::string::npos, c.line) << c.what << ": " << log.Text();
  }
}

TEST(Survey, TaskMirrorsItsStatesIntoTheFeature) {
  struct Case {
    const char* what;
    J currentop;
    bool stop_ticker;
    features::ServiceState after_tick;
    features::ServiceState at_end;
  } cases[] = {
      {"stopped after a good tick", {{"find", J::array({ActiveFind(1, 0, 5)})}}, true, features::kOk,
       features::kCancelled},
      {"refused", {{"$all", {{"$error", {{"code", 13}, {"codeName", "Unauthorized"}, {"errmsg", "no"}}}}}}, false,
       features::kTemporaryFailure, features::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Start is never called: the fixture lends its server, runner and channels, while the task
    // below gets its ticks from the manual ticker.
    SurveyFixture f(c.currentop);
    features::Registry registry;
    features::Feature feature = registry.Register("DB Processlist", "Processlist");
    feature.SetState(features::kInitializing);
    auto ticker = Ticker::NewManual();
    checkin::Table table;
    ProcesslistTask t;
    t.ticker = ticker.get();
    t.table = &table;
    // The task receives a copy of the feature, and both copies refer to the same published state,
    // so the test can watch through its own.
    t.feature = feature;
    t.samples = &f.samples;
    t.events = &f.events;
    t.runner = f.runner;
    t.options.host_id = 1;
    Done done;
    std::thread task([&] {
      RunProcesslistTask(t);
      done.close();
    });
    // Ticks until the survey has answered one; a tick before it subscribed is not delivered.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (f.db->CommandsNamed("currentOp").empty() && std::chrono::steady_clock::now() < deadline) {
      ticker->deliver(SysTime(std::chrono::seconds(kSec)));
      std::this_thread::sleep_for(5ms);
    }
    if (c.stop_ticker) {
      ASSERT_TRUE(f.samples.recv_for(10s).ok());
      // The sample can arrive before the state is published, so the state is polled, within the
      // deadline set above.
      while (feature.Published().State != features::StateText(c.after_tick) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
      EXPECT_EQ(feature.Published().State, features::StateText(c.after_tick));
      // Stopping the ticker is what ends a healthy task; the refused one finishes without it.
      ticker->Stop();
    }
    ASSERT_TRUE(done.wait_for(10s));
    task.join();
    // Read after the join, when the task can no longer change the state.
    EXPECT_EQ(feature.Published().State, features::StateText(c.at_end));
    ticker->Stop();
    EXPECT_TRUE(ticker->FinishCh().wait_for(5s));  // the subscription was dropped
  }
}

}  // namespace
}  // namespace bp::survey
