/*
 * Collection and database size metrics are tested in two layers. The first calls the report,
 * naming, error code and liveness functions directly with hand-made data. The second starts the
 * three tasks of GetTableData against a fake DocumentDB through the real driver: one lists
 * databases, one lists their collections and one measures a collection per tick and sends samples.
 * SizesFixture owns the manual tickers that drive them, so a test decides when each stage moves:
 * databases first, then tables, then process. Results are read from the sample channel, the
 * commands the fake recorded, the captured log and the recorded events.
 */
#include "agent/connection/privileges.h"
#include "agent/sizes/size_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <thread>

#include "core/eventually.h"
#include "peers/driver_env.h"
#include "peers/fake_docdb.h"
#include "platform/mongo/connector.h"
#include "runtime/aggregator/encode.h"
#include "runtime/log/log_capture.h"
#include "service/reports/checkin/checkin.h"

namespace bp::sizes {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using bp::testing::Eventually;
using bp::testing::FakeDocDb;
using bp::testing::LogCapture;
using bp::testing::MonitorUser;
using J = nlohmann::json;
using namespace std::chrono_literals;

constexpr uint32_t kSec = 1700000000;
const char kPass[] = "s1zes-pw";

TableData Data(double count, double size, double avg, double storage, double indexes, double index_size) {
  return TableData{count, size, avg, storage, indexes, index_size};
}

// The leading 1 sets the entry apart from a default TableWork{}, which stands for a collection
// that has not been measured yet and holds back its database's totals.
TableWork Measured(TableData d) { return TableWork{1, d}; }

// Looking up a name that is not in the returned map with operator[] yields 0, so a nonzero
// expectation also proves that the point exists.
std::map<std::string, double> Points(const Sample& s) {
  std::map<std::string, double> out;
  for (const auto& [name, p] : s.GetAll()) out[name] = p.Value;
  return out;
}

// The report's entries: the prefixes before the seven suffixes.
std::set<std::string> Prefixes(const Sample& s) {
  // Cutting at the last dot turns host.tables.shop_a.row_count into host.tables.shop_a. The set is
  // sorted and free of duplicates, which lets the tests compare it with ElementsAre.
  std::set<std::string> out;
  for (const auto& [name, p] : s.GetAll()) out.insert(name.substr(0, name.rfind('.')));
  return out;
}

// ---- The report: merge, ranking, database totals, names ----

TEST(SizeReportTest, CollectionsWhoseComponentsCoincideMergeOnlyWithDigestedNumbers) {
  // With digesting on, both names become shop_orders? and their numbers are added: 5 + 10 rows,
  // 100 + 200 storage, 30 + 50 index bytes, and 300 + 80 as the total. The average is not worked
  // out again (160 / 15 would be about 10.7) but kept from the first collection.
  TableMap tables;
  tables[{"shop", "orders2"}] = Measured(Data(5, 60, 12, 100, 1, 30));
  tables[{"shop", "orders1"}] = Measured(Data(10, 100, 10, 200, 2, 50));
  {
    Sample s;
    EXPECT_EQ(AddSizeReport(tables, ReportLimits{50, 50, true}, &s), 1u);
    auto p = Points(s);
    EXPECT_EQ(p["host.tables.shop_orders?.row_count"], 15);
    EXPECT_EQ(p["host.tables.shop_orders?.mem_length"], 160);
    EXPECT_EQ(p["host.tables.shop_orders?.data_length"], 300);
    EXPECT_EQ(p["host.tables.shop_orders?.index_length"], 80);
    EXPECT_EQ(p["host.tables.shop_orders?.total_length"], 380);
    EXPECT_EQ(p["host.tables.shop_orders?.index_count"], 3);
    // The first one met in byte order ("orders1"), whatever order the map was filled in.
    EXPECT_EQ(p["host.tables.shop_orders?.avg_obj_length"], 10);
  }
  {
    Sample s;
    // The result counts collection entries only: it is 2 here although the sample also holds the
    // entry of the database.
    EXPECT_EQ(AddSizeReport(tables, ReportLimits{50, 50, false}, &s), 2u);
    EXPECT_THAT(Prefixes(s), ElementsAre("host.dbs.shop", "host.tables.shop_orders1", "host.tables.shop_orders2"));
    EXPECT_EQ(Points(s)["host.tables.shop_orders2.avg_obj_length"], 12);
  }
}

TEST(SizeReportTest, ReportsTheUnionOfTheTopsOfEveryMeasureWithTiesByName) {
  // Ten collections, top 2 of each measure: count c0 c1; indexes c0 c2; size all equal (the
  // names decide: c0 c1); average c3 c4; storage c3 c0; index size all 0 (c0 c1).
  TableMap tables;
  for (int i = 0; i < 10; ++i) tables[{"d", "c" + std::to_string(i)}] = Measured(Data(1, 5, 1, 10, 1, 0));
  auto at = [&](int i) -> TableData& { return tables[{"d", "c" + std::to_string(i)}].data; };
  at(0).count = 100, at(1).count = 90;
  at(0).indexCount = 9, at(2).indexCount = 8;
  at(3).avgObjSize = 50, at(4).avgObjSize = 40;
  at(3).storageSize = 1000, at(0).storageSize = 900;
  Sample s;
  // The five collections are the union c0 to c4, each named by at least one measure; a collection
  // in several tops, such as c0, is reported once. Together with the database entry that makes six
  // entries of seven points each.
  EXPECT_EQ(AddSizeReport(tables, ReportLimits{2, 2, false}, &s), 5u);
  EXPECT_THAT(Prefixes(s), ElementsAre("host.dbs.d", "host.tables.d_c0", "host.tables.d_c1", "host.tables.d_c2",
                                       "host.tables.d_c3", "host.tables.d_c4"));
  EXPECT_EQ(s.GetNumMetrics(), 6u * 7u);

  // Limit 0 reports nothing at all.
  Sample none;
  EXPECT_EQ(AddSizeReport(tables, ReportLimits{0, 0, false}, &none), 0u);
  EXPECT_EQ(none.GetNumMetrics(), 0u);
}

TEST(SizeReportTest, DatabaseTotalsWaitForEveryCollectionAndAreKeyedByComponent) {
  struct Case {
    const char* name;
    std::vector<std::pair<Namespace, TableWork>> tables;
    std::map<std::string, double> want;  // points that must be there (NaN: must be absent)
  };
  // NaN serves as the marker because no point may hold it. It does not compare equal even to
  // itself, so the loop below has to ask isnan before it compares any value.
  const double kAbsent = std::nan("");
  const Case cases[] = {
      {"one collection never measured",
       {{{"shop", "a"}, Measured(Data(4, 40, 10, 100, 1, 10))}, {{"shop", "b"}, TableWork{}}},
       {{"host.tables.shop_a.row_count", 4}, {"host.dbs.shop.row_count", kAbsent}}},
      {"all measured",
       {{{"shop", "a"}, Measured(Data(4, 40, 10, 100, 1, 10))}, {{"shop", "b"}, Measured(Data(1, 20, 20, 50, 2, 5))}},
       {{"host.dbs.shop.row_count", 5},
        {"host.dbs.shop.mem_length", 60},
        {"host.dbs.shop.avg_obj_length", 12},
        {"host.dbs.shop.data_length", 150},
        {"host.dbs.shop.index_length", 15},
        {"host.dbs.shop.total_length", 165},
        {"host.dbs.shop.index_count", 3}}},
      // No objects: an average of 0, never NaN or infinity on the wire.
      {"empty database", {{{"empty", "a"}, Measured(Data(0, 0, 0, 8192, 1, 4096))}},
       {{"host.dbs.empty.avg_obj_length", 0}, {"host.dbs.empty.data_length", 8192}}},
      // "db1" and "db2" are both "db?": one entry with both databases summed.
      {"databases sharing a component",
       {{{"db1", "a"}, Measured(Data(2, 20, 10, 100, 1, 10))}, {{"db2", "a"}, Measured(Data(3, 60, 20, 300, 2, 30))}},
       {{"host.dbs.db?.row_count", 5}, {"host.dbs.db?.mem_length", 80}, {"host.dbs.db?.avg_obj_length", 16},
        {"host.dbs.db?.data_length", 400}, {"host.tables.db?_a.row_count", 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike the average of merged collections, a database's average is worked out from its sums:
    // 60 bytes in 5 objects give 12, and the two databases merged as db? give 80 / 5 = 16. The db?
    // cases also show that default limits have digesting on.
    TableMap tables(c.tables.begin(), c.tables.end());
    Sample s;
    AddSizeReport(tables, ReportLimits{}, &s);
    for (const auto& [name, v] : s.GetAll()) EXPECT_TRUE(std::isfinite(v.Value)) << name;
    for (const auto& [name, v] : c.want) {
      if (std::isnan(v)) {
        EXPECT_FALSE(s.Has(name)) << name;
      } else {
        ASSERT_TRUE(s.Has(name)) << name;
        EXPECT_EQ(s.Get(name).Value, v) << name;
        EXPECT_EQ(s.Get(name).Type, 'g');
      }
    }
  }
}

TEST(SizeReportTest, NamesFromOutsideReachMetricNamesOnlyScrubbed) {
  // Each name is used both as a database and as a collection, giving 64 pairs. The limits of 1000
  // lie well above that, so the ranking drops none of them before its name is checked.
  const std::vector<std::string> hostile = {
      "Shop Floor\nhost.evil 1 g", "  padded  ", "ünïcødé", "a.b", "tab\there\r\n", "日本", "x y\nz é", "__"};
  TableMap tables;
  for (const auto& db : hostile)
    for (const auto& coll : hostile) tables[{db, coll}] = Measured(Data(1, 2, 2, 3, 1, 1));
  Sample s;
  s.Host = 7;
  AddSizeReport(tables, ReportLimits{1000, 1000, true}, &s);
  ASSERT_GT(s.GetNumMetrics(), 0u);
  const RE2 kSafe(
      R"(host\.(tables|dbs)\.[0-9a-z?_]*\.(data_length|index_length|total_length|avg_obj_length|mem_length|row_count|index_count))");
  for (const auto& [name, p] : s.GetAll()) EXPECT_TRUE(RE2::FullMatch(name, kSafe)) << name;
  // Letters are lowered, the blanks, line break and dot turn into underscores and the digit 1 into
  // a question mark. In the next name the blank and the é at the end share one underscore, so a
  // run of unusable characters leaves a single mark.
  EXPECT_TRUE(s.Has("host.tables.shop_floor_host_evil_?_g_a_b.row_count"));
  EXPECT_TRUE(s.Has("host.tables.padded_x_y_z_.row_count"));
  EXPECT_TRUE(s.Has("host.dbs.shop_floor_host_evil_?_g.row_count"));
  // Each point is one aggregator text line of four fields.
  for (const Observation& o : s.GetObservations()) {
    std::string line;
    aggregator::EncodeObservation(o, line);
    // A line break that got into a name would start a second line, and a blank would add a field.
    // Three blanks mean exactly four fields.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 3) << line;
  }
}

TEST(SizeNamesTest, ComponentsAndExclusions) {
  struct Component {
    std::string name;
    bool digest;
    std::string want;
  };
  // Outer blanks are trimmed and case is lowered in both modes; only digesting replaces the whole
  // digit run 2021 by one question mark. A name with nothing usable left becomes an underscore, so
  // a component is not empty.
  for (const Component& c : std::vector<Component>{{" Orders2021 ", true, "orders?"},
                                                   {"Orders2021", false, "orders2021"},
                                                   {"日本", true, "_"},
                                                   {"   ", false, "_"},
                                                   {"a-b.c", false, "a_b_c"}})
    EXPECT_EQ(ObjectNameToMetricComponent(c.name, c.digest), c.want) << c.name;
  // Databases are matched by their whole name, ignoring case and outer blanks, so administrator is
  // kept although it starts with admin. Collections are matched by the prefix system. with its
  // dot, ignoring case: systems and my.system.x are kept.
  for (const char* db : {"admin", "Admin ", "LOCAL", "config", " system", "", "  "})
    EXPECT_TRUE(ExcludedDatabase(db)) << '"' << db << '"';
  for (const char* db : {"shop", "administrator", "locals"}) EXPECT_FALSE(ExcludedDatabase(db)) << db;
  for (const char* c : {"system.users", "System.Users", "SYSTEM.profile"}) EXPECT_TRUE(ExcludedCollection(c)) << c;
  for (const char* c : {"system", "systems", "orders", "my.system.x"}) EXPECT_FALSE(ExcludedCollection(c)) << c;
}

TEST(SizeErrorsTest, NotAuthorisedIsCode13FromTheServerCodeOrTheText) {
  struct Case {
    Error err;
    int want;
  };
  // A server code is used as it is, with one exception: 8000 turns into 13 when the text contains
  // Unauthorized. Errors without a server code, such as Network or plain ones, give 13 with that
  // word and -1 otherwise. The tasks end on missing privileges but carry on after other failures,
  // so this mapping decides between the two.
  const Case cases[] = {
      {Error(), -1},
      {Error::Coded("Unauthorized", "(Unauthorized) not authorized on shop to execute command"), 13},
      {Error::Coded("Location13", "command listDatabases requires authentication"), 13},
      {Error::Coded("AtlasError", "(AtlasError) Unauthorized: user lacks privileges"), 13},
      {Error::Coded("Location8000", "Unauthorized"), 13},
      {Error::Coded("AtlasError", "(AtlasError) quota exceeded"), 8000},
      {Error::Coded("Location8000", "unauthorized"), 8000},  // 8000 needs the capitalised word
      {Error::Coded("Location26", "ns not found"), 26},
      // A server code wins over the text.
      {Error::Coded("CommandNotFound", "(CommandNotFound) unauthorized verb"), 59},
      {Error::Coded("Network", "socket closed"), -1},
      {Error::Coded("ServerSelection", "Unauthorized proxy: no reachable servers"), 13},
      {Error::New("Unauthorized access"), 13},
      {Error::New("timeout"), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(getDriverErrCode(c.err), c.want) << c.err.code() << ": " << c.err.message();
}

TEST(SizeLivenessTest, AliveForFifteenSecondsAfterTheLastCheckpoint) {
  ManualClock clock;
  ScopedClock use(&clock);
  Liveness l;
  EXPECT_FALSE(l.IsAlive());  // never set
  l.SetCheckPoint();
  // The limit itself no longer counts as alive: 14999 ms after the checkpoint is still within it,
  // 15000 ms is not.
  clock.Advance(14999ms);
  EXPECT_TRUE(l.IsAlive());
  clock.Advance(1ms);
  EXPECT_FALSE(l.IsAlive());
}

// ---- The three tasks against the fake DocumentDB, through the real driver ----

// Steady time running `factor` times faster than the real one: a listing the fake delays by
// 0.3 s reads as 3 s, while quick ones stay far below the 2 s limit.
class FastMonoClock : public MonoClock {
 public:
  explicit FastMonoClock(int factor) : factor_(factor) {}
  // Only the time since construction is multiplied, so readings start at the real time and run on
  // from there. With factor 3, one real second reads as three; with factor 1 this is the plain
  // steady clock.
  SteadyTime Now() const override { return base_ + (std::chrono::steady_clock::now() - base_) * factor_; }

 private:
  SteadyTime base_ = std::chrono::steady_clock::now();
  int factor_;
};

// Builds the fake's collStats answer. The arguments come in the same order as those of Data(), so
// expected report values can be read off directly.
J Stats(double count, double size, double avg, double storage, double nindexes, double index_size) {
  return J{{"count", count},        {"size", size},         {"avgObjSize", avg},
           {"storageSize", storage}, {"nindexes", nindexes}, {"totalIndexSize", index_size}};
}

// The tasks work with addresses of members (live, clock, and the fixture itself in the event
// callback), so the fixture has to outlive them. The destructor sees to that by joining them
// before any member is destroyed.
struct SizesFixture {
  LogCapture log{log::kDebug};
  FakeDocDb db;
  std::shared_ptr<Ticker> databases = Ticker::NewManual();
  std::shared_ptr<Ticker> tables = Ticker::NewManual();
  std::shared_ptr<Ticker> process = Ticker::NewManual();
  Chan<Sample> samples{400};
  Liveness live;
  FastMonoClock clock;
  std::mutex mu;
  std::vector<api::Event> events;  // guarded by mu
  Done ended;
  std::thread joiner;
  uint32_t sec = kSec;

  // `time_factor`: how much faster than real time the listing timers see time pass.
  explicit SizesFixture(const J& sizes, int time_factor = 1)
      : db(J{{"users", {{"mon", MonitorUser(kPass)}}}, {"sizes", sizes}}), clock(time_factor) {
    auto c = mongo::MongoDBConnector::New(connection::SettingsFor(
        {{"host", "127.0.0.1"}, {"port", db.port_text()}, {"user", "mon"}, {"pass", kPass}}));
    if (!c.ok()) throw std::runtime_error(c.error().message());
    // The default connector belongs to the whole process, so only one fixture may be alive at a
    // time: a second would replace this connector, and the destructor of either would clear it.
    mongo::SetDefaultConnector(*c);
  }
  void Start(bool force = false) {
    SizeSettings s;
    s.host_id = 4242;
    s.force = force;
    s.liveness = &live;
    s.clock = &clock;
    // Takes the place of the service: it keeps the event and answers with an empty reply. The lock
    // is needed because the tasks run on their own threads while the test reads the events.
    s.event_client = [this](api::Event& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
      return api::Reply{};
    };
    auto threads = GetTableData(samples, databases, tables, process, s);
    // A thread cannot be joined with a time limit. This helper joins all the task threads and then
    // closes ended, which a test can wait for with a limit or just query; while even one task
    // still runs, it stays open.
    joiner = std::thread([this, threads = std::move(threads)]() mutable {
      for (auto& t : threads) t.join();
      ended.close();
    });
  }
  ~SizesFixture() {
    // The order matters: stopping the tickers is what lets the tasks leave, the join waits until
    // they have, and only then is the connector taken away from under them. Without Start there is
    // no joiner, hence the joinable check.
    for (auto* t : {databases.get(), tables.get(), process.get()}) t->Stop();
    if (joiner.joinable()) joiner.join();
    mongo::SetDefaultConnector(nullptr);
  }
  // Each call moves on by one second, so no two calls give the same time, and sec still holds the
  // latest tick's second to compare with a sample's timestamp.
  SysTime Next() { return SysTime(std::chrono::seconds(++sec)); }
  size_t Count(const std::string& cmd) { return db.CommandsNamed(cmd).size(); }
  // Delivers ticks of `t` until `pred` holds, waiting a little after each for its effect.
  template <class Pred>
  void TickUntil(Ticker& t, Pred pred) {
    // After each tick the effect gets up to 20 waits of 5 ms. One that takes longer may see a
    // further tick delivered, so conditions should ask for at least a count and not for an exact
    // one. The ASSERT leaves only this function; a caller that must not go on has to wrap the call
    // in ASSERT_NO_FATAL_FAILURE.
    auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "condition never held";
      t.deliver(Next());
      for (int i = 0; i < 20 && !pred(); ++i) std::this_thread::sleep_for(5ms);
    }
  }
  // Lists the databases and their collections and hands the collections to the measure task.
  void ListEverything(size_t databases_with_collections) {
    // Databases come first because the collection listing works from the names this step finds.
    TickUntil(*databases, [&] { return Count("listDatabases") >= 1; });
    TickUntil(*tables, [&] { return Count("listCollections") >= databases_with_collections; });
    tables->deliver(Next());  // sends the namespaces
  }
  // Ticks every ticker until all three tasks have ended.
  bool DriveUntilEnded() {
    // Ticks go to all three because a case may end the tasks from any stage, and a later stage is
    // reached only when the earlier ones have run. On a time-out it returns false instead of
    // failing, so that the caller can print the log.
    auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!ended.wait_for(5ms)) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      SysTime t = Next();
      for (auto* k : {databases.get(), tables.get(), process.get()}) k->deliver(t);
    }
    return true;
  }
};

std::vector<std::string> CollStatsOrder(FakeDocDb& db) {
  std::vector<std::string> out;
  for (auto& c : db.CommandsNamed("collStats"))
    out.push_back(c["db"].get<std::string>() + "." + c["doc"]["collStats"].get<std::string>());
  return out;
}

TEST(SizeTasksTest, OneCollStatsPerTickInTurnAndDatabaseTotalsOnceEachWasMeasured) {
  const std::string odd = "x y\nz é";
  J shop = {{"collections",
             {{"a", Stats(10, 1000, 100, 4096, 1, 4096)},
              {"b", Stats(20, 4000, 200, 8192, 2, 8192)},
              {odd, Stats(0, 0, 0, 4096, 1, 4096)},
              {"System.Users", Stats(1, 1, 1, 1, 1, 1)}}},
            {"views", {"v"}}};
  SizesFixture f(J{{"databases", {{"shop", shop}}}});
  f.Start();
  f.ListEverything(1);

  // Only the user's databases are listed, and only their collections (no views).
  auto listings = f.db.CommandsNamed("listCollections");
  for (auto& l : listings) {
    EXPECT_EQ(l["db"], "shop");
    EXPECT_EQ(l["doc"]["filter"], (J{{"type", "collection"}}));
  }
  EXPECT_EQ(f.db.CommandsNamed("listDatabases")[0]["doc"]["authorizedDatabases"], true);

  // Every tick of the process ticker: one "collStats", the least recently measured first.
  f.TickUntil(*f.process, [&] { return f.Count("collStats") >= 1; });
  std::vector<Sample> per_tick;
  // The first tick had nothing measured to report, so samples are expected from the second on.
  // Each tick is followed through to its command and its sample before the next is sent; that ties
  // every sample to one tick and keeps the measuring order exact.
  for (size_t k = 2; k <= 6; ++k) {
    f.process->deliver(f.Next());
    Eventually([&] { return f.Count("collStats") >= k; });
    auto s = f.samples.recv_for(10s);
    ASSERT_TRUE(s.ok()) << "no sample at tick " << k;
    EXPECT_EQ(s.value->Timestamp.seconds(), f.sec);
    EXPECT_EQ(s.value->Host, 4242u);
    per_tick.push_back(std::move(*s.value));
  }
  // Leaves time for a surplus command or sample to show up before the exact checks that follow.
  // System.Users is missing from the order because system collections are not measured.
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(CollStatsOrder(f.db), ElementsAre("shop.a", "shop.b", "shop." + odd, "shop.a", "shop.b", "shop." + odd));
  EXPECT_EQ(f.samples.size(), 0u);

  // Measured so far when each sample was made: {a}, {a b}, then all three.
  EXPECT_THAT(Prefixes(per_tick[0]), ElementsAre("host.tables.shop_a"));
  EXPECT_THAT(Prefixes(per_tick[1]), ElementsAre("host.tables.shop_a", "host.tables.shop_b"));
  EXPECT_THAT(Prefixes(per_tick[2]),
              ElementsAre("host.dbs.shop", "host.tables.shop_a", "host.tables.shop_b", "host.tables.shop_x_y_z_"));
  // The totals cover all three collections: 10 + 20 + 0 rows, 5000 bytes over 30 objects, and 4096
  // + 8192 + 4096 = 16384 of storage. The empty collection adds no rows but does add its storage.
  auto p = Points(per_tick[2]);
  EXPECT_EQ(p["host.tables.shop_b.row_count"], 20);
  EXPECT_EQ(p["host.tables.shop_b.total_length"], 16384);
  EXPECT_EQ(p["host.dbs.shop.row_count"], 30);
  EXPECT_EQ(p["host.dbs.shop.avg_obj_length"], 5000.0 / 30);
  EXPECT_EQ(p["host.dbs.shop.data_length"], 16384);

  // A new collection suspends the totals until it has been measured.
  shop["collections"]["c"] = Stats(1, 1, 1, 1, 1, 1);
  f.db.Update({{"sizes", {{"databases", {{"shop", shop}}}}}});
  // Counted after the update, so the listing waited for is a later one that already includes the
  // new collection. The extra tick after it hands the namespaces on.
  size_t listed = f.Count("listCollections");
  f.TickUntil(*f.tables, [&] { return f.Count("listCollections") > listed; });
  f.tables->deliver(f.Next());
  bool saw_c = false;
  for (size_t k = f.Count("collStats") + 1; !saw_c; ++k) {
    ASSERT_LT(k, 30u) << "the new collection was never measured";
    f.process->deliver(f.Next());
    Eventually([&] { return f.Count("collStats") >= k; });
    auto s = f.samples.recv_for(10s);
    ASSERT_TRUE(s.ok());
    saw_c = CollStatsOrder(f.db).back() == "shop.c";
    // A sample shows the state before its own tick's measurement. On the tick that measures c, the
    // collection is known but has no numbers yet, so the totals are missing. They return on the
    // next tick with 30 + 1 = 31 rows.
    EXPECT_EQ(s.value->Has("host.dbs.shop.row_count"), !saw_c);
  }
  f.process->deliver(f.Next());
  auto after = f.samples.recv_for(10s);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value->Get("host.dbs.shop.row_count").Value, 31);
}

TEST(SizeTasksTest, NoSampleOnceTheLastSuccessfulCollStatsIsFifteenSecondsOld) {
  SizesFixture f(J{{"databases", {{"shop", {{"collections", {{"a", Stats(1, 1, 1, 1, 1, 1)}}}}}}},
});
  f.Start();
  f.ListEverything(1);
  f.TickUntil(*f.process, [&] { return f.Count("collStats") >= 1; });
  f.process->deliver(f.Next());
  ASSERT_TRUE(f.samples.recv_for(10s).ok());
  // A tick the loop above delivered may still be on its way to a sample of its own.
  while (f.samples.recv_for(300ms).ok()) {
  }

  // From now on every "collStats" fails: the data stays, the checkpoint ages.
  f.db.Update({{"sizes", {{"databases", {{"shop", {{"collections", {{"a", Stats(1, 1, 1, 1, 1, 1)}}}}}}},
                          {"stats_errors", {{"shop.a", {{"code", 2}, {"codeName", "BadValue"}, {"errmsg", "boom"}}}}}}}});
  // Setting the clock 15 s ahead brings the last checkpoint to its limit without waiting. Since
  // collStats now fails, no newer checkpoint can make the data count as alive again.
  ManualClock clock(bp::Now() + 15s);
  ScopedClock use(&clock);
  size_t before = f.Count("collStats");
  const SysTime late = f.Next();
  f.process->deliver(late);
  Eventually([&] { return f.Count("collStats") > before; });
  Eventually([&] { return f.log.Text().find("genTableData failed: (BadValue) boom for {shop a}\n") != std::string::npos; });
  // Only the tick after the checkpoint aged counts: a sample of an earlier one is no fault.
  for (auto s = f.samples.recv_for(200ms); s.ok(); s = f.samples.recv_for(200ms)) {
    EXPECT_NE(s.value->Timestamp.seconds(), Ts::FromTime(late).seconds()) << "a sample 15 s after the last success";
  }
  EXPECT_FALSE(f.ended.closed());  // a failed collStats ends nothing
}

TEST(SizeTasksTest, EachEndEndsAllThreeTasks) {
  struct Case {
    const char* name;
    J sizes;
    bool force;
    std::string log;    // the line that says why
    std::string event;  // the start of the "Size Metrics Aborted" message; empty: no event
  };
  J shop = {{"shop", {{"collections", {{"a", Stats(1, 1, 1, 1, 1, 1)}}}}}};
  // The cases with an empty object under errors expect the end for missing privileges. The 8000
  // case spells its answer out and must end the same way, through the word Unauthorized in its
  // text. Only the two slow listings also send an event; the others just log their reason.
  const Case cases[] = {
      {"slow database listing", {{"databases", shop}, {"slow", {{"listDatabases", 1.0}}}}, false,
       "Size Metrics Aborted: DatabaseNames poll time exceeded, lasting ", "DatabaseNames poll time exceeded, lasting "},
      {"slow collection listing", {{"databases", shop}, {"slow", {{"listCollections", 1.0}}}}, false,
       "Size Metrics Aborted: CollectionNames poll time exceeded, lasting ", "CollectionNames poll time exceeded, lasting "},
      {"listDatabases refused", {{"databases", shop}, {"errors", {{"listDatabases", J::object()}}}}, false,
       "genDatabaseList: no privileges for listDatabases; exiting", ""},
      {"listDatabases refused with 8000",
       {{"databases", shop},
        {"errors", {{"listDatabases", {{"code", 8000}, {"codeName", "AtlasError"}, {"errmsg", "Unauthorized"}}}}}},
       false, "genDatabaseList: no privileges for listDatabases; exiting", ""},
      {"listCollections refused", {{"databases", shop}, {"errors", {{"listCollections", J::object()}}}}, false,
       "genTableList: no privileges for listCollections [readAnyDatabase] on shop; exiting", ""},
      {"collStats refused", {{"databases", shop}, {"errors", {{"collStats", J::object()}}}}, false,
       "genTableData: no privileges for collStats on {shop a}; exiting", ""},
      {"too many collections", {{"generate", {{{"db_prefix", "big"}, {"databases", 1}, {"collections", 50001}}}}},
       false, "too many collections 50001 > 50000; size metrics aborted", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Slow listings are 1 s in the fake; the timers see 3 s. A listing that is not slowed would
    // have to take 0.67 s on a loaded machine to pass the 2 s limit as well.
    SizesFixture f(c.sizes, c.sizes.contains("slow") ? 3 : 1);
    f.Start(c.force);
    ASSERT_TRUE(f.DriveUntilEnded()) << f.log.Text();
    EXPECT_THAT(f.log.Text(), HasSubstr(c.log));
    // Whichever task met the cause, all three have to report their exit: none may be left running
    // without the others.
    for (const char* task : {"genDatabaseList", "genTableList", "genTableData"})
      EXPECT_THAT(checkin::Default().Get(task), HasSubstr("Exited")) << task;
    std::lock_guard lk(f.mu);
    if (c.event.empty()) {
      EXPECT_TRUE(f.events.empty());
      continue;
    }
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0].Type, "Size Metrics Aborted");
    EXPECT_EQ(f.events[0].Level, "warn");
    EXPECT_EQ(f.events[0].Host, 4242u);
    EXPECT_THAT(f.events[0].Message, HasSubstr(c.event));
    EXPECT_THAT(f.events[0].Message, HasSubstr("s. Disabling size metrics"));
  }
}

TEST(SizeTasksTest, ManyCollectionsAndPassingErrorsEndNothing) {
  struct Case {
    const char* name;
    J sizes;
    bool force;
    size_t databases_with_collections;
  };
  const Case cases[] = {
      {"50000 collections", {{"generate", {{{"db_prefix", "big"}, {"databases", 2}, {"collections", 25000}}}}}, false, 2},
      {"60000 collections, forced", {{"generate", {{{"db_prefix", "big"}, {"databases", 1}, {"collections", 60000}}}}},
       true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SizesFixture f(c.sizes);
    f.Start(c.force);
    ASSERT_NO_FATAL_FAILURE(f.ListEverything(c.databases_with_collections));
    ASSERT_NO_FATAL_FAILURE(f.TickUntil(*f.process, [&] { return f.Count("collStats") >= 1; }));
    EXPECT_EQ(CollStatsOrder(f.db)[0], "big0.c0");
    EXPECT_FALSE(f.ended.closed());
    EXPECT_THAT(f.log.Text(), ::testing::Not(HasSubstr("too many collections")));
  }
}

TEST(SizeTasksTest, AFailedDatabaseListingIsRetriedOnTheNextTick) {
  SizesFixture f(J{{"errors", {{"listDatabases", {{"code", 2}, {"codeName", "BadValue"}, {"errmsg", "nope"}}}}}});
  f.Start();
  // Code 2 is not a lack of privileges, so the task logs the failure and stays. A second
  // listDatabases can only come from a later tick's retry.
  f.TickUntil(*f.databases, [&] { return f.Count("listDatabases") >= 2; });
  EXPECT_THAT(f.log.Text(),
              HasSubstr("genDatabaseList failed: mongo.CommandError{Code:2, Name:\"Location2\", Message:\"nope\"}"));
  EXPECT_FALSE(f.ended.closed());
}

TEST(SizeTasksTest, TheOrderlyStopEndsThemAndTheyUnsubscribe) {
  SizesFixture f(J{{"databases", {{"shop", {{"collections", {{"a", Stats(1, 1, 1, 1, 1, 1)}}}}}}}});
  f.Start();
  f.ListEverything(1);
  f.TickUntil(*f.process, [&] { return f.Count("collStats") >= 1; });
  f.process->Stop();  // the other two tickers keep running: the tasks still end together
  EXPECT_TRUE(f.ended.wait_for(10s));
  EXPECT_TRUE(f.process->FinishCh().wait_for(1s));
  f.databases->Stop();
  f.tables->Stop();
  // A ticker finishes once it is stopped and its subscriptions are gone. These two are stopped
  // after the tasks have ended, so finishing shows that the tasks gave up their subscriptions on
  // the way out, even on tickers that were still running.
  EXPECT_TRUE(f.databases->FinishCh().wait_for(1s));
  EXPECT_TRUE(f.tables->FinishCh().wait_for(1s));
}

}  // namespace
}  // namespace bp::sizes
