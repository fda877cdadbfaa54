/*
 * Drives the variables collection against a fake DocumentDB, from its tick schedule down to the
 * wording of decode errors. VariablesFixture scripts the database's replies, dials a session and
 * runs getVariables on a thread that takes ticks from one channel and puts variable sets on
 * another. A tick is accepted only when the one before is finished, so tests send one tick more
 * than they need, or close and join, before they look at the output. The decode tests start no
 * thread and call the readers on the fixture's session directly; the JSON test fills the records
 * by hand.
 */
#include "agent/collectors/server_variables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "peers/driver_env.h"
#include "peers/fake_docdb.h"
#include "runtime/log/log_capture.h"

namespace bp::collectors {
namespace {

using ::testing::HasSubstr;
using bp::testing::FakeDocDb;
using bp::testing::LogCapture;
using bp::testing::MonitorUser;
using J = nlohmann::json;

const char kPass[] = "v4rs-pw";
// With this base, kMin + n is a multiple of 15 or of 10 exactly when n is, so the schedule below
// can be worked out from the small offsets alone.
constexpr uint32_t kMin = 1700000040;  // a multiple of 60

// self_state decides the role the agent sees: it goes into myState and into the member marked
// "self", with 1 for primary and 2 for secondary. The other member stays a secondary. The
// $numberLong wrapper is the extended JSON form of a 64-bit integer, so the readers meet both
// integer widths.
J Status(int self_state) {
  return J{{"ok", 1},
           {"set", "rs0"},
           {"myState", self_state},
           {"term", J{{"$numberLong", "3"}}},
           {"heartbeatIntervalMillis", J{{"$numberLong", "2000"}}},
           {"members", J::array({{{"_id", 0}, {"name", "docdb-1:27017"}, {"health", 1}, {"state", self_state},
                                  {"stateStr", self_state == 1 ? "PRIMARY" : "SECONDARY"}, {"uptime", 50},
                                  {"self", true}},
                                 {{"_id", 1}, {"name", "docdb-2:27017"}, {"health", 1}, {"state", 2},
                                  {"stateStr", "SECONDARY"}, {"uptime", 50}}})}};
}

// Each of the three hosts takes another path through the alias check: a plain address, a name the
// fixture's is_cname calls an alias, and a host without a port, which can't be split.
J Config() {
  return J{{"ok", 1},
           {"config",
            {{"_id", "rs0"},
             {"version", 2},
             {"protocolVersion", 1},
             {"members", J::array({{{"_id", 0}, {"host", "10.0.0.1:27017"}, {"priority", 1}, {"votes", 1}},
                                   {{"_id", 1}, {"host", "alias.test:27017"}, {"priority", 1}, {"votes", 1}},
                                   {{"_id", 2}, {"host", "no-port"}, {"priority", 1}, {"votes", 1}}})},
             {"settings", {{"chainingAllowed", true}, {"heartbeatTimeoutSecs", 10}}}}}};
}

// Owns everything the collecting thread touches, so it has to stay in place until that thread is
// joined. The destructor body does this before the members are destroyed.
struct VariablesFixture {
  LogCapture log{log::kDebug};
  FakeDocDb db;
  std::unique_ptr<connection::Session> session;
  // Nobody receives while the task runs, so there must be room for every report of a test. The
  // longest schedule gives 31.
  Chan<Variables> out{100};
  Chan<SysTime> ticks{0};  // a rendezvous: a tick is taken only once the one before is done
  VariablesSettings settings;
  std::thread task;

  // Connects but starts no thread, which leaves a test free to change the settings or the replies
  // before Start. A failed dial throws, since a fatal gtest assertion can't be used in a
  // constructor.
  explicit VariablesFixture(int self_state, int64_t period = 15)
      : db(J{{"users", {{"mon", MonitorUser(kPass)}}},
             {"replies",
              {{"buildInfo", {{"ok", 1}, {"version", "5.0.0"}, {"versionArray", {5, 0, 0, 0}}, {"bits", 64},
                              {"maxBsonObjectSize", 16777216}}},
               {"replSetGetStatus", Status(self_state)},
               {"replSetGetConfig", Config()}}}}) {
    auto s = connection::dialSession({{"host", "127.0.0.1"}, {"port", db.port_text()}, {"user", "mon"}, {"pass", kPass}});
    if (!s.ok()) throw std::runtime_error(s.error().message());
    session = std::move(*s);
    settings.period = period;
    // "alias.test" is answered here without any name lookup. Other hosts go to the real isCNAME;
    // in the scripted config that is just the address 10.0.0.1.
    settings.is_cname = [](const std::string& host) -> Result<bool> {
      if (host == "alias.test") return true;
      return isCNAME(host);
    };
  }
  void Start() {
    task = std::thread([this] { getVariables(out, *session, ticks, settings); });
  }
  // The order matters: closing the channel is what ends getVariables, and joining first would wait
  // forever. A thread that is still joinable when destroyed terminates the process. The check
  // covers tests that never started the task or have already joined it.
  ~VariablesFixture() {
    ticks.close();
    if (task.joinable()) task.join();
  }
  // Sends the ticks; all of them but the last are done when this returns.
  void Ticks(uint32_t from, uint32_t to) {
    // Both ends are included, so Ticks(kMin, kMin + 1) sends two ticks and guarantees that the
    // work of kMin is finished.
    for (uint32_t s = from; s <= to; ++s) ticks.send(SysTime(std::chrono::seconds(s)));
  }
};

// Each case sends 31 ticks, from +7 to +37. The first one reports whatever its second is; after
// that only multiples of the period count, so with 15 the gap from the first report to the second
// is 8 seconds, not 15.
TEST(ServerVariables, ScheduleFirstTickThenMultiplesOfThePeriod) {
  struct Case {
    int64_t period;
    size_t reports;  // over ticks kMin+7 .. kMin+37
  } cases[] = {
      {15, 3},  // +7 (the first), +15, +30
      {10, 4},  // +7, +10, +20, +30
      {0, 31},  // 0 counts as 1: every tick, no division by zero
      {-5, 31},
  };
  for (const auto& c : cases) {
    // As a secondary the host has no replica-set report to add, so the size of the output is the
    // number of reports.
    VariablesFixture f(2, c.period);
    f.Start();
    f.Ticks(kMin + 7, kMin + 37);
    // The sampler's end means the last tick is done too.
    f.ticks.close();
    f.task.join();
    EXPECT_EQ(f.out.size(), c.reports) << "period " << c.period;
  }
}

TEST(ServerVariables, SecondaryReportsItsOwnVariablesOnly) {
  VariablesFixture f(2);
  f.Start();
  f.Ticks(kMin, kMin + 1);
  auto v = f.out.try_recv();
  ASSERT_TRUE(v.ok());
  // Compares the whole map, so an extra variable fails as well as a missing one. Numbers are
  // carried as text, and self_name is the name of the status member marked "self".
  EXPECT_EQ(*v.value, (Variables{{"bits", "64"},
                                 {"max_bson_object_size", "16777216"},
                                 {"self_name", "docdb-1:27017"},
                                 {"version", "5.0.0"}}));
  // The config is left alone on a secondary: the command is not even sent.
  EXPECT_TRUE(f.db.CommandsNamed("replSetGetConfig").empty());
}

// First calls doGetVariables directly to see the gathered replica-set variables, then runs the
// loop to see that they are held back. The direct call uses a copy of the session, and the loop
// then gets the fixture's own.
TEST(ServerVariables, PrimaryGathersTheReplicaSetButReportsNothingWithoutAClusterID) {
  VariablesFixture f(1);
  auto copy = f.session->Copy();
  ASSERT_TRUE(copy.ok());
  auto r = doGetVariables(DefaultVariableReaders(), **copy, f.settings.is_cname);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The replica-set part is optional and is dereferenced next, so its absence has to end the test
  // here.
  ASSERT_TRUE(r->replset);
  const Variables& rs = *r->replset;
  EXPECT_EQ(rs.at("repl_set_name"), "rs0");
  // The count takes in the member whose host has no port, although that member gets no is_cname
  // variable.
  EXPECT_EQ(rs.at("repl_set_members_count"), "3");
  EXPECT_EQ(rs.at("repl_set_member_0_is_cname"), "false");  // an address is never an alias
  EXPECT_EQ(rs.at("repl_set_member_1_is_cname"), "true");
  EXPECT_EQ(rs.count("repl_set_member_2_is_cname"), 0u);  // no port: skipped with a warning
  EXPECT_THAT(f.log.Text(), HasSubstr("error parsing member.Host: "));
  auto status = J::parse(rs.at("repl_set_status"));
  EXPECT_EQ(status["set"], "rs0");
  EXPECT_EQ(status["term"], 3);
  // The scripted status does give each member an uptime, so its absence shows that it was dropped
  // on the way out.
  EXPECT_FALSE(status["members"][0].contains("uptime"));
  EXPECT_FALSE(status.contains("date"));
  auto config = J::parse(rs.at("repl_set_config"));
  EXPECT_EQ(config["_id"], "rs0");
  // The server's key is "settings"; the stored JSON spells it "Settings".
  EXPECT_EQ(config["Settings"]["chainingAllowed"], true);
  EXPECT_EQ(config["members"][1]["host"], "alias.test:27017");

  // The loop: the host's variables are sent, the empty cluster cache stops the replica-set report.
  ClusterNameIDCache cache;
  f.settings.cache = &cache;
  f.Start();
  f.Ticks(kMin, kMin + 1);
  // Only kMin reports: it is the first tick, and kMin + 1 is no multiple of the default period of
  // 15.
  EXPECT_EQ(f.out.size(), 1u);
  // One command comes from the direct call above and one from the loop, which shows that the loop
  // did gather the replica set before it held the report back.
  EXPECT_EQ(f.db.CommandsNamed("replSetGetConfig").size(), 2u);
  EXPECT_THAT(f.log.Text(), ::testing::Not(HasSubstr("Sending ")));
}

// With a period of 1 each tick tries again, so the same error comes up at least three times before
// the log is read: the fourth tick is accepted only after the third is done.
TEST(ServerVariables, FailuresSendNothingAndAreLoggedThrottled) {
  VariablesFixture f(2, 1);
  f.db.Reply("replSetGetStatus", J{{"ok", 0}, {"$error", {{"code", 76}, {"codeName", "NoReplicationEnabled"},
                                                          {"errmsg", "not running with --replSet"}}}});
  f.Start();
  f.Ticks(kMin, kMin + 3);
  EXPECT_EQ(f.out.size(), 0u);
  std::string text = f.log.Text();
  size_t at = text.find("error fetching variables: replSetStatus: ");
  ASSERT_NE(at, std::string::npos) << text;
  // Searching on from just past the first hit proves that the repeated error was logged once.
  EXPECT_EQ(text.find("error fetching variables: replSetStatus: ", at + 1), std::string::npos);
  // A reply that is not ok without a server error names the command and the value.
  f.db.Reply("replSetGetStatus", nullptr);
  // This failure has a different text, so it is logged although the earlier error is still being
  // held down.
  f.db.Reply("buildInfo", J{{"ok", 0.0}});
  f.Ticks(kMin + 4, kMin + 5);
  EXPECT_THAT(f.log.Text(), HasSubstr("error fetching variables: build info: "));
}

}  // namespace
}  // namespace bp::collectors

namespace bp::collectors {
namespace {

// The JSON forms of the replica-set records, byte for byte: keys in their order, the config's
// "Settings" with a capital, the status without its members' uptime or its date.
TEST(ServerVariables, ReplicaSetRecordsWriteTheirJsonForms) {
  // Date is set, and so is each member's uptime, so that their absence from the expected text
  // shows they are left out on purpose and not for being empty.
  ReplSetStatus st;
  st.Set = "rs0";
  st.Date = 1700000000000;
  st.MyState = 1;
  st.Term = 3;
  st.HeartbeatIntervalMillis = 2000;
  st.Members.push_back(ReplSetStatusMember{0, "docdb-1:27017", 1, 1, "PRIMARY", 50, true});
  st.Members.push_back(ReplSetStatusMember{1, "docdb-2:27017", 1, 2, "SECONDARY", 50, false});
  st.Ok = 1;
  auto sj = st.Json();
  ASSERT_TRUE(sj.ok());
  // Compared as text, because two parsed JSON objects are equal whatever the order of their keys.
  EXPECT_EQ(*sj,
            R"({"set":"rs0","myState":1,"term":3,"heartbeatIntervalMillis":2000,"members":[)"
            R"({"_id":0,"name":"docdb-1:27017","health":1,"state":1,"stateStr":"PRIMARY","self":true},)"
            R"({"_id":1,"name":"docdb-2:27017","health":1,"state":2,"stateStr":"SECONDARY","self":false}],"ok":1})");

  ReplSetConfig c;
  c.ID = "rs0";
  c.Version = 4;
  c.ProtocolVersion = 1;
  c.WriteConcernMajorityJournalDefault = true;
  // ArbiterOnly, Hidden and SlaveDelay stay unset here, and the expected text still has them as
  // false, false and 0: default values are written out, not skipped.
  ReplSetConfigMember m;
  m.ID = 0;
  m.Host = "docdb-1:27017";
  m.BuildIndexes = true;
  m.Priority = 1;
  m.Tags = mongo::Value::Doc({{"dc", mongo::Value::String("east")}});
  m.Votes = 1;
  c.Members.push_back(m);
  c.Settings.ChainingAllowed = true;
  c.Settings.HeartbeatIntervalMillis = 2000;
  c.Settings.HeartbeatTimeoutSecs = 10;
  c.Settings.ElectionTimeoutMillis = 10000;
  c.Settings.CatchUpTimeoutMillis = -1;
  // GetLastErrorDefaults is filled while GetLastErrorModes is left unset, which covers both forms:
  // a document with content, and an unset one that is written as {} and not as null.
  c.Settings.GetLastErrorDefaults = mongo::Value::Doc({{"w", mongo::Value::Int32(1)}});
  c.Settings.ReplicaSetId = "0123456789abcdef01234567";
  auto cj = c.Json();
  ASSERT_TRUE(cj.ok());
  EXPECT_EQ(*cj,
            R"({"_id":"rs0","version":4,"protocolVersion":1,"writeConcernMajorityJournalDefault":true,)"
            R"("configsvr":false,"members":[{"_id":0,"host":"docdb-1:27017","arbiterOnly":false,)"
            R"("buildIndexes":true,"hidden":false,"priority":1,"tags":{"dc":"east"},"slaveDelay":0,"votes":1}],)"
            R"("Settings":{"chainingAllowed":true,"heartbeatIntervalMillis":2000,"heartbeatTimeoutSecs":10,)"
            R"("electionTimeoutMillis":10000,"catchUpTimeoutMillis":-1,"getLastErrorModes":{},)"
            R"("getLastErrorDefaults":{"w":1},"replicaSetId":"0123456789abcdef01234567"}})");
}

}  // namespace
}  // namespace bp::collectors

namespace bp::collectors {
namespace {

// command picks both the reply to script and the reader to call. error is the complete message,
// not a part of it.
struct DecodeCase {
  const char* command;
  J reply;
  const char* error;  // "" when the reply decodes
};

// The reply readers' error for each reply, read through the real session. The fake peer writes a
// reply's keys in byte order.
void ExpectDecodeErrors(const std::vector<DecodeCase>& cases) {
  // The task is never started, so this thread has the session to itself. Each case scripts its own
  // reply before reading, so the state given here has no effect on the results.
  VariablesFixture f(1);
  const VariableReaders readers = DefaultVariableReaders();
  for (const auto& c : cases) {
    f.db.Reply(c.command, c.reply);
    Error err;
    const std::string command = c.command;
    if (command == "buildInfo") {
      // The error is taken without looking at the value; after a successful read it tests false,
      // which becomes "" in the comparison below.
      err = readers.ReadBuildInfo(*f.session).error();
    } else if (command == "replSetGetStatus") {
      err = readers.ReadReplSetStatus(*f.session).error();
    } else {
      err = readers.ReadReplSetConfig(*f.session).error();
    }
    // An expected error that doesn't come and an unexpected one both fail here, and the dumped
    // reply tells which row it was.
    EXPECT_EQ(err ? err.message() : "", c.error) << c.command << " " << c.reply.dump();
  }
}

// One wrongly typed field: the error names its kind, the wanted type and the field, at any depth;
// a date or an object ID of another kind is no error.
TEST(ServerVariables, DecodeErrorsNameTheWronglyTypedField) {
  // The rows script little more than the field under test, so fields left out are no error: the
  // date row decodes with just "date" and "set". In the row where both "config" and "ok" are
  // mistyped, "config" comes first in the reply, yet "ok" is named, since replSetGetConfig looks
  // at "ok" ahead of the rest.
  ExpectDecodeErrors({
      {"buildInfo", {{"bits", "64"}}, "cannot decode string into an integer (field bits)"},
      {"buildInfo", {{"version", 5}}, "cannot decode int32 into a string (field version)"},
      {"buildInfo", {{"versionArray", 5}}, "cannot decode int32 into an array (field versionArray)"},
      {"buildInfo", {{"versionArray", {5, "0"}}}, "cannot decode versionArray item"},
      {"replSetGetStatus", {{"set", 5}}, "cannot decode int32 into a string (field set)"},
      {"replSetGetStatus", {{"date", "today"}, {"set", "rs0"}}, ""},
      {"replSetGetStatus", {{"members", 5}}, "cannot decode int32 into an array (field members)"},
      {"replSetGetStatus", {{"members", J::array({{{"self", "yes"}}})}},
       "cannot decode string into a bool (field self)"},
      {"replSetGetStatus", {{"members", J::array({{{"_id", 0}}, {{"uptime", "long"}}})}},
       "cannot decode string into an integer (field uptime)"},
      {"replSetGetStatus", {{"ok", 0}}, "error running replSetGetStatus, ok=0"},
      {"replSetGetConfig", {{"config", 5}}, "cannot decode int32 into a document (field config)"},
      {"replSetGetConfig", {{"config", {{"version", "2"}}}}, "cannot decode string into an integer (field version)"},
      {"replSetGetConfig", {{"config", {{"members", J::array({{{"tags", 1}}})}}}},
       "cannot decode int32 into a document (field tags)"},
      {"replSetGetConfig", {{"config", {{"settings", 3}}}}, "cannot decode int32 into a document (field settings)"},
      {"replSetGetConfig", {{"config", {{"settings", {{"replicaSetId", 5}, {"chainingAllowed", "no"}}}}}},
       "cannot decode string into a bool (field chainingAllowed)"},
      {"replSetGetConfig", {{"config", {{"settings", {{"replicaSetId", 5}}}}}}, ""},
      // The reply's "ok" is read before its config, and looked at before the config is walked.
      {"replSetGetConfig", {{"config", 5}, {"ok", "1"}}, "cannot decode string into an integer (field ok)"},
      {"replSetGetConfig", {{"config", {{"version", "2"}}}, {"ok", 0}}, "error running replSetGetConfig, ok=0"},
  });
}

// Of two wrongly typed fields, the error names the one the reply holds first, whatever the order
// of the record's own field list; one inside a member or the settings stands where that field does.
TEST(ServerVariables, DecodeErrorsNameTheFirstWronglyTypedFieldInReplyOrder) {
  // Both fields are mistyped. "health" sorts before "name" and so comes first in the reply, while
  // the record itself lists the name before the health; the error must follow the reply.
  const J bad_member = J::array({{{"health", "x"}, {"name", 5}}});
  // In each row with two bad fields, the expected one has the key that sorts first. "members"
  // comes before "myState", so a bad name in the second member wins over the bad myState after it.
  // "_id" comes before "settings" because the underscore sorts ahead of lower-case letters.
  ExpectDecodeErrors({
      {"replSetGetStatus", {{"heartbeatIntervalMillis", "x"}, {"set", 5}},
       "cannot decode string into an integer (field heartbeatIntervalMillis)"},
      {"replSetGetStatus", {{"ok", "x"}, {"term", "y"}}, "cannot decode string into an integer (field ok)"},
      {"replSetGetStatus", {{"members", bad_member}}, "cannot decode string into an integer (field health)"},
      {"replSetGetStatus", {{"members", bad_member}, {"ok", "x"}}, "cannot decode string into an integer (field health)"},
      {"replSetGetStatus", {{"members", J::array({J::object(), {{"name", 5}}})}, {"myState", "x"}},
       "cannot decode int32 into a string (field name)"},
      {"replSetGetConfig", {{"config", {{"configsvr", "x"}, {"version", "y"}}}},
       "cannot decode string into a bool (field configsvr)"},
      {"replSetGetConfig", {{"config", {{"members", J::array({{{"host", 5}}})}, {"protocolVersion", "x"}}}},
       "cannot decode int32 into a string (field host)"},
      {"replSetGetConfig", {{"config", {{"settings", {{"catchUpTimeoutMillis", "x"}, {"heartbeatIntervalMillis", "y"}}}}}},
       "cannot decode string into an integer (field catchUpTimeoutMillis)"},
      {"replSetGetConfig", {{"config", {{"_id", 0}, {"settings", {{"chainingAllowed", "x"}}}}}},
       "cannot decode int32 into a string (field _id)"},
  });
}

}  // namespace
}  // namespace bp::collectors
