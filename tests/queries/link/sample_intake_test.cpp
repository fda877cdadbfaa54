#include "queries/link/sample_intake.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>

#include "core/eventually.h"
#include "peers/temp_dir.h"
#include "runtime/log/log_capture.h"
#include "service/reports/checkin/checkin.h"

namespace bp::link {
namespace {

using namespace std::chrono_literals;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Records 1..n, then the end of the stream; `before` runs ahead of each call.
SampleSource Numbered(int n, std::function<void(int call)> before = {}) {
  // The count sits behind a shared pointer because the lambda is not mutable, and so that copies
  // of the source go on with one count.
  auto call = std::make_shared<int>(0);
  return [=]() -> Result<api::QuerySample> {
    const int i = ++*call;
    // The hook runs before the end check, so it also sees call n + 1, the one that answers EOF.
    if (before) before(i);
    if (i > n) return Error::New("EOF");
    api::QuerySample s;
    s.Query = static_cast<uint64_t>(i);
    return s;
  };
}

TEST(SampleIntake, DisabledSamplingDropsEverySampleAndStaysOK) {
  bp::testing::LogCapture log;
  SampleQueue q(kSampleQueueCapacity);
  std::string status_at_end;
  AtomicBool off;
  CollectQuerySamples(Numbered(3, [&](int call) {
                        // Call 4 comes after all three samples were handled but before the loop
                        // sees EOF, so this is the state of a running loop; after the return it is
                        // "Exited".
                        if (call == 4) status_at_end = checkin::Default().Get("collectQuerySamples");
                      }),
                      q, IntakeSettings{true, &off});
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(status_at_end, "OK");
  EXPECT_EQ(checkin::Default().Get("collectQuerySamples"), "Exited");
  EXPECT_NE(log.Text().find("error reading sample: EOF"), std::string::npos) << log.Text();

  // The switch on lets them through even with sampling disabled.
  AtomicBool on;
  EXPECT_FALSE(on.Set(true));
  EXPECT_TRUE(on.Get());
  CollectQuerySamples(Numbered(3), q, IntakeSettings{true, &on});
  EXPECT_EQ(q.size(), 3u);
}

// Three samples meet a full queue: one warning; the next one queued logs the number 3.
TEST(SampleIntake, AFullQueueDiscardsWithOneWarningPerRun) {
  bp::testing::LogCapture log;
  SampleQueue q(2);
  std::vector<uint64_t> taken;
  // The queue holds two: samples 1 and 2 go in, and 3, 4 and 5 are discarded. The hook of call 6
  // takes out sample 1 before sample 6 exists, so 6 finds a free slot and the queue ends as 2, 6.
  CollectQuerySamples(Numbered(6, [&](int call) {
                        if (call == 6) taken.push_back((*q.try_recv().value)->Query);
                      }),
                      q, IntakeSettings{});
  const std::string text = log.Text();
  EXPECT_EQ(Count(text, "collectQuerySamples: cannot queue sample"), 1u) << text;
  EXPECT_EQ(Count(text, "collectQuerySamples: queued sample successfully after discarding 3"), 1u) << text;
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(taken, std::vector<uint64_t>{1});
  EXPECT_EQ((*q.try_recv().value)->Query, 2u);
  EXPECT_EQ((*q.try_recv().value)->Query, 6u);
}

// The entry's queue is bounded by bytes as well as by count: big samples that would pass the
// budget are discarded the way a full queue discards, with the same warning, and each sample
// keeps only what can be sent or explained.
TEST(SampleIntake, BigSamplesAreCutAndMeetTheQueuesByteBudget) {
  bp::testing::LogCapture log;
  SampleQueue q(kSampleQueueCapacity, kSampleQueueBytes, QueuedSampleBytes);
  const std::string big(size_t{8} << 20, 'x');
  auto call = std::make_shared<int>(0);
  SampleSource source = [&, call]() -> Result<api::QuerySample> {
    if (++*call > 40) return Error::New("EOF");
    api::QuerySample s;
    s.Query = static_cast<uint64_t>(*call);
    s.Text = big;
    s.Database = big;
    s.Internal = {{"bson", big}, {"collection", "orders"}, {"find", "1"}, {"other", big}};
    s.FailedRules = std::vector<api::RuleResult>(1000, api::RuleResult{"r", big.substr(0, 10000)});
    return s;
  };
  IntakeSettings settings;
  settings.limits.text = 16384;
  CollectQuerySamples(source, q, settings);
  ASSERT_EQ(q.size(), 40u) << "cut, all of them fit";
  const std::unique_ptr<api::QuerySample> taken = std::move(*q.try_recv().value);
  const api::QuerySample& first = *taken;
  EXPECT_EQ(first.Text->size(), 16384u);
  EXPECT_TRUE(first.Truncated);
  EXPECT_EQ(first.Database.size(), settings.limits.field);
  EXPECT_EQ(first.FailedRules->size(), settings.limits.rules);
  EXPECT_EQ(first.FailedRules->front().Message.size(), settings.limits.field);
  // Cut, it cannot be explained: its command goes, and so does what the explainer never reads.
  EXPECT_EQ(first.Internal, (std::map<std::string, std::string>{{"collection", "orders"}, {"find", "1"}}));
  EXPECT_LT(SampleBytes(first), size_t{400} << 10);

  // Samples of the largest size the limits leave fill the budget before the count.
  SampleQueue full(kSampleQueueCapacity, kSampleQueueBytes, QueuedSampleBytes);
  auto n = std::make_shared<int>(0);
  SampleSource explainable = [&, n]() -> Result<api::QuerySample> {
    if (++*n > 40) return Error::New("EOF");
    api::QuerySample s;
    s.Query = 7;
    s.Text = std::string(63488, 'q');
    s.Internal = {{"bson", std::string(size_t{1} << 20, 'b')}, {"collection", "orders"}};
    return s;
  };
  CollectQuerySamples(explainable, full, IntakeSettings{});
  EXPECT_LT(full.size(), 40u);
  EXPECT_LE(full.buffered_bytes(), kSampleQueueBytes);
  EXPECT_EQ((*full.try_recv().value)->Internal.at("bson").size(), size_t{1} << 20) << "an explainable command stays";
  const std::string text = log.Text();
  EXPECT_EQ(Count(text, "collectQuerySamples: cannot queue sample"), 1u) << text;
}

// What the explainer needs and the cut drops is noted with its size and bound, so the explainer
// does not take the sample for one the capture agent sent without it; what it drops of a sample
// that cannot be explained anyway is not.
TEST(SampleIntake, TheCutNotesWhatItDropsOfAnExplainableSample) {
  using Internal = std::map<std::string, std::string>;
  const std::string command(size_t{1} << 20, 'b');
  const std::string collection(4096, 'c');
  struct Case {
    const char* what;
    Internal in;
    bool truncated;
    Internal want;
  };
  const Case cases[] = {
      {"within the bounds", {{"bson", command}, {"collection", collection}, {"find", "1"}}, false,
       {{"bson", command}, {"collection", collection}, {"find", "1"}}},
      {"command over", {{"bson", command + "b"}, {"collection", "orders"}}, false,
       {{"collection", "orders"}, {kCutEntry, "its command of 1048577 bytes is over the 1 MiB bound"}}},
      {"collection over", {{"bson", "x"}, {"collection", collection + "c"}}, false,
       {{"bson", "x"}, {kCutEntry, "its collection name of 4097 bytes is over the 4 KiB bound"}}},
      {"both over", {{"bson", command + "bb"}, {"collection", collection + "cc"}}, false,
       {{kCutEntry, "its command of 1048578 bytes is over the 1 MiB bound, its collection name of 4098 bytes is "
                    "over the 4 KiB bound"}}},
      {"not explainable", {{"bson", command + "b"}, {"collection", collection + "c"}}, true, {}},
      {"the capture agent's own note", {{"bson", "x"}, {kCutEntry, "forged"}}, false, {{"bson", "x"}}},
      // Only whether "find" is set is read: a long one stays set, even of bytes that are no text.
      {"long find flag", {{"find", std::string(5000, '\x80')}}, false, {{"find", std::string(4096, '\x80')}}},
  };
  for (const Case& c : cases) {
    api::QuerySample s;
    s.Text = "db.orders.find()";
    s.Truncated = c.truncated;
    s.Internal = c.in;
    TrimSample(s, SampleLimits{});
    EXPECT_EQ(s.Internal, c.want) << c.what;
  }

  // Bounds that are no whole KiB are said in bytes; a cut text never ends in half a character.
  api::QuerySample s;
  s.Text = "t";
  s.User = "ab\xc3\xa9";  // "abé"
  s.Internal = {{"collection", "orders"}};
  SampleLimits limits;
  limits.field = 3;
  TrimSample(s, limits);
  EXPECT_EQ(s.User, "ab");
  EXPECT_EQ(s.Internal, (Internal{{kCutEntry, "its collection name of 6 bytes is over the 3-byte bound"}}));
}

// The query link end to end: records written by a client of the link's socket reach the queue
// through the worker, a reconnecting client is read afresh, and the stop ends the reader.
TEST(SampleIntake, SamplesFromTheLinkReachTheQueue) {
  bp::testing::TempDir dir;
  bp::testing::LogCapture log;
  SampleQueue q(kSampleQueueCapacity);
  // A stand-in for the record decoder: one decimal query ID per line.
  SampleSourceFactory lines = [](const std::shared_ptr<net::LocalConn>& conn) -> SampleSource {
    auto pending = std::make_shared<std::string>();
    return [conn, pending]() -> Result<api::QuerySample> {
      for (;;) {
        size_t nl = pending->find('\n');
        if (nl != std::string::npos) {
          api::QuerySample s;
          s.Query = std::stoull(pending->substr(0, nl));
          pending->erase(0, nl + 1);
          return s;
        }
        char buf[16];
        Result<size_t> n = conn->Read(buf);
        if (!n.ok()) return n.error();
        pending->append(buf, *n);
      }
    };
  };
  auto control = ConnectToCaptureAgent(dir.path(), "bp-docdb-metrics", 42,
                                  [](std::function<void()> t) { std::thread(std::move(t)).detach(); },
                                  {SampleWorker(lines, q, IntakeSettings{})});
  auto name = PipeName(CaptureAgentSocketPath(dir.path(), "bp-docdb-metrics", 42));
  ASSERT_TRUE(name.ok());
  auto dial = [&] {
    for (int i = 0; i < 1000; ++i) {
      if (auto c = net::DialLocal(*name); c.ok()) return std::move(*c);
      std::this_thread::sleep_for(5ms);
    }
    return std::unique_ptr<net::LocalConn>();
  };
  auto client = dial();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Write("11\n2").ok());
  ASSERT_TRUE(client->Write("2\n33\n").ok());
  bp::testing::Eventually([&] { return q.size() == 3; });
  (void)client->Close();
  auto again = dial();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Write("44\n").ok());
  bp::testing::Eventually([&] { return q.size() == 4; });
  for (uint64_t want : {11u, 22u, 33u, 44u}) EXPECT_EQ((*q.try_recv().value)->Query, want);
  EXPECT_EQ(checkin::Default().Get("connectToSniffer"), "OK");

  control->exit_request.close();
  ASSERT_TRUE(control->exit_completed.wait_for(5s));
  EXPECT_EQ(Count(log.Text(), "error reading sample:"), 2u) << log.Text();
  EXPECT_EQ(checkin::Default().Get("collectQuerySamples"), "Exited");
}

}  // namespace
}  // namespace bp::link
