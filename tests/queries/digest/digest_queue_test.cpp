// The digest queue against the recording HTTPS service: which offers it accepts and remembers,
// the batch sizes its sender sends under scripted service answers, what each record carries,
// its log lines and task status, and how the two ways of stopping it differ.
#include "queries/digest/digest_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/ticker.h"
#include "service/reports/checkin/checkin.h"
#include "service/report_service.h"

namespace bp::digest {
namespace {

using bp::testing::ReportServiceTest;

api::Query Digest(uint64_t id, std::string text = "") {
  api::Query q;
  q.Id = id;
  q.Digest = text.empty() ? "shop.orders find filter.sku=?" : std::move(text);
  return q;
}

// The recording service's rules for the next calls of PUT /v2/queries, one per answer in
// order ("ok" or "fail"); later calls succeed.
std::string Answers(const std::vector<std::string>& answers) {
  nlohmann::json rules = nlohmann::json::array();
  for (const auto& a : answers) {
    rules.push_back({{"path", "/v2/queries"}, {"method", "PUT"}, {"status", a == "fail" ? 500 : 200}, {"times", 1}});
  }
  return rules.dump();
}

class DigestQueueTest : public ReportServiceTest {
 protected:
  void Make(DigestQueue::Config config, const std::vector<std::string>& answers = {}) {
    StartService(Answers(answers));
    sub_ = ticker_->Subscribe("DigestQueue");
    auto sub = sub_;
    auto quits = quits_;
    queue_ = NewDigestQueue(config, BulkCreateVia(client_), sub_->C(), [sub, quits] {
      quits->fetch_add(1);
      sub->Unsubscribe();
    });
  }
  // Back to no queue, no service and nothing recorded, for the next case of a table.
  void Fresh() {
    queue_.reset();
    service_.reset();
    std::filesystem::remove(dir_.File("requests.jsonl"));
    ticker_ = Ticker::NewManual();
    quits_->store(0);
  }
  void TearDown() override {
    queue_.reset();
    ReportServiceTest::TearDown();
  }

  // Offers IDs first..first+count-1 and returns how many were queued.
  int Offer(uint64_t first, int count) {
    int queued = 0;
    for (int i = 0; i < count; ++i) queued += queue_->QueueQueryDigest(Digest(first + i)) == QueueStatus::kQueued;
    return queued;
  }
  void TickN(int n) {
    for (int i = 0; i < n; ++i) {
      now_ += 1;
      Tick(*ticker_, sub_->C(), At(now_));
    }
    Settle(sub_->C());
  }
  std::vector<nlohmann::json> Calls() { return Bodies("/v2/queries"); }
  std::vector<size_t> Sizes() {
    std::vector<size_t> out;
    for (const auto& b : Calls()) out.push_back(b.size());
    return out;
  }
  std::string Status() { return checkin::Default().Get(kSenderTask); }

  std::shared_ptr<Ticker> ticker_ = Ticker::NewManual();
  std::shared_ptr<Subscriber> sub_;
  std::shared_ptr<std::atomic<int>> quits_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<DigestQueue> queue_;
  int64_t now_ = 1700000000;
};

TEST_F(DigestQueueTest, BatchSizesFollowTheServiceAnswers) {
  struct Round {
    int offered;  // new IDs offered before the round's ticks
    int ticks;
  };
  struct Case {
    const char* name;
    std::vector<Round> rounds;
    std::vector<std::string> answers;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      // 2000 pending: three full batches of each size double it while more than a batch stays
      // pending (1808 > 64, 1424 > 128, 656 > 256); 512 leaves 144, which goes in one short batch.
      {"a burst of 2000", {{2000, 12}}, {}, {64, 64, 64, 128, 128, 128, 256, 256, 256, 512, 144}},
      // Two full batches, then 10: the short batch resets the count, so the next burst needs
      // three full batches again before 128.
      {"a short batch resets the count", {{138, 3}, {300, 5}}, {}, {64, 64, 10, 64, 64, 64, 108}},
      // The third full batch leaves only 8: no doubling; the 8 are a short batch.
      {"no doubling without more than a batch pending", {{200, 4}, {300, 5}}, {},
       {64, 64, 64, 8, 64, 64, 64, 108}},
      // Exactly a batch left after the third full one: no doubling, and the count goes on, so
      // the first full batch of the next burst doubles it.
      {"exactly a batch pending is not more than a batch", {{256, 4}, {300, 4}}, {},
       {64, 64, 64, 64, 64, 128, 108}},
      // A failure halves the batch and resets the count; the records stay and go first.
      {"a failure halves and resets the count", {{400, 7}}, {"ok", "ok", "fail"}, {64, 64, 64, 32, 32, 32, 64}},
      {"800 pending survive a failure", {{800, 6}}, {"fail"}, {64, 32, 32, 32, 64, 64}},
      {"1000 pending (half the queue) survive a failure", {{1000, 2}}, {"fail"}, {64, 32}},
      {"1001 pending are dropped by a failure", {{1001, 3}}, {"fail"}, {64}},
      // Seven failures take 64 down to 1 and keep it there; then three full batches of 1
      // with more than 1 pending double it.
      {"a batch of 1 that fails stays 1",
       {{100, 13}},
       {"fail", "fail", "fail", "fail", "fail", "fail", "fail"},
       {64, 32, 16, 8, 4, 2, 1, 1, 1, 1, 2, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Make({}, c.answers);
    uint64_t next = 1;
    for (const auto& r : c.rounds) {
      ASSERT_EQ(Offer(next, r.offered), r.offered);
      next += r.offered;
      TickN(r.ticks);
    }
    EXPECT_EQ(Sizes(), c.sizes);
  }
}

TEST_F(DigestQueueTest, RecordsGoInArrivalOrderAndAFailedBatchIsResentFromTheFront) {
  Make({}, {"ok", "fail"});
  ASSERT_EQ(Offer(1, 200), 200);
  TickN(4);  // 64 ok, 64 fail, 32 ok, 32 ok
  std::vector<uint64_t> sent;
  for (const auto& call : Calls()) {
    for (const auto& rec : call) sent.push_back(std::stoull(rec["id"].get<std::string>()));
  }
  std::vector<uint64_t> want;
  for (uint64_t i = 1; i <= 64; ++i) want.push_back(i);
  for (uint64_t i = 65; i <= 128; ++i) want.push_back(i);  // failed
  for (uint64_t i = 65; i <= 128; ++i) want.push_back(i);  // again, as two batches of 32
  EXPECT_EQ(sent, want);
  EXPECT_EQ(Sizes(), (std::vector<size_t>{64, 64, 32, 32}));
}

// A batch of long digests goes in several requests, each body within the limit, in order; a
// failing request fails the batch as a whole, which stays pending as one batch would (its
// records sent already go again).
TEST_F(DigestQueueTest, ABatchOfLongDigestsIsSentInBodiesWithinTheLimit) {
  DigestQueue::Config config;
  config.max_body = 50000;
  Make(config, {"ok", "fail"});
  for (uint64_t id = 1; id <= 10; ++id) {
    ASSERT_EQ(queue_->QueueQueryDigest(Digest(id, std::string(20000, 'd'))), QueueStatus::kQueued);
  }
  TickN(1);  // two a request: 1-2 ok, 3-4 fail, the rest wait
  EXPECT_EQ(Sizes(), (std::vector<size_t>{2, 2}));
  EXPECT_EQ(Status(), "Error");
  TickN(1);  // the batch is halved to 32, which takes the 10 pending, from the front
  std::vector<uint64_t> sent;
  for (const auto& call : Calls()) {
    EXPECT_LE(call.dump().size(), 50000u);
    for (const auto& rec : call) sent.push_back(std::stoull(rec["id"].get<std::string>()));
  }
  EXPECT_EQ(sent, (std::vector<uint64_t>{1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(Status(), "OK");
}

TEST_F(DigestQueueTest, TheBatchNeverExceedsHalfTheQueueUnderConstantInflow) {
  Make({});
  uint64_t next = 1;
  for (int t = 0; t < 25; ++t) {
    Offer(next, 1500);
    next += 1500;
    TickN(1);
  }
  auto sizes = Sizes();
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 1024u);
}

TEST_F(DigestQueueTest, OffersAnswerByTheKnownSet) {
  Make({.queue_size = 3, .lru_capacity = 3});
  struct Step {
    uint64_t id;
    QueueStatus want;
  };
  auto run = [&](const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      EXPECT_EQ(queue_->QueueQueryDigest(Digest(s.id)), s.want) << "ID " << s.id;
    }
  };
  run({{1, QueueStatus::kQueued},
       {1, QueueStatus::kKnown},
       {2, QueueStatus::kQueued},
       {3, QueueStatus::kQueued},   // the queue is full now
       {1, QueueStatus::kKnown},    // refreshed: 1 is the most recent
       {4, QueueStatus::kFull},     // dropped and not remembered...
       {4, QueueStatus::kFull}});   // ...so it is offered again, still full
  EXPECT_EQ(queue_->String(), "queue[3]:3 lru[3]:{1 3 2}");
  TickN(1);
  EXPECT_EQ(Sizes(), std::vector<size_t>{3});
  run({{4, QueueStatus::kQueued},   // the queue has room again; 2 (least recent) is forgotten
       {4, QueueStatus::kKnown},
       {1, QueueStatus::kKnown},    // sent IDs stay remembered
       {2, QueueStatus::kQueued},   // forgotten, so accepted again; 3 is forgotten
       {3, QueueStatus::kQueued}}); // and 4 goes
  EXPECT_EQ(queue_->String(), "queue[3]:3 lru[3]:{3 2 1}");

  // Not acceptable: nothing queued or remembered, even with room.
  TickN(1);
  EXPECT_EQ(queue_->QueueQueryDigest(Digest(0)), QueueStatus::kKnown);
  api::Query no_text = Digest(9);
  no_text.Digest.clear();
  EXPECT_EQ(queue_->QueueQueryDigest(no_text), QueueStatus::kKnown);
  EXPECT_EQ(QueueQueryDigest(nullptr, Digest(9)), QueueStatus::kKnown);
  EXPECT_EQ(queue_->String(), "queue[3]:0 lru[3]:{3 2 1}");
  EXPECT_EQ(queue_->QueueQueryDigest(Digest(9)), QueueStatus::kQueued);
}

TEST_F(DigestQueueTest, AFailureWithMoreThanHalfPendingForgetsTheIDs) {
  struct Case {
    int pending;
    QueueStatus reoffer;  // the answer when the same IDs are offered after the failure
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {1500, QueueStatus::kQueued, {64, 32}},  // dropped and forgotten; the re-offered go out anew
      {800, QueueStatus::kKnown, {64, 32}},    // kept, still known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pending);
    Fresh();
    Make({}, {"fail"});
    ASSERT_EQ(Offer(1, c.pending), c.pending);
    TickN(1);
    for (int i = 1; i <= c.pending; ++i) {
      ASSERT_EQ(queue_->QueueQueryDigest(Digest(i)), c.reoffer) << i;
    }
    TickN(1);
    EXPECT_EQ(Sizes(), c.sizes);
    EXPECT_EQ(Calls().back()[0]["id"], "1") << "the next batch starts with the first ID either way";
  }
}

TEST_F(DigestQueueTest, ConcurrentOffersQueueEachIDOnce) {
  Make({.queue_size = 2000, .lru_capacity = 5000});
  std::atomic<int> queued{0};
  std::vector<std::thread> offerers;
  for (int t = 0; t < 4; ++t) {
    offerers.emplace_back([&] {
      for (uint64_t id = 1; id <= 1500; ++id) queued += queue_->QueueQueryDigest(Digest(id)) == QueueStatus::kQueued;
    });
  }
  for (auto& t : offerers) t.join();
  EXPECT_EQ(queued.load(), 1500);
  EXPECT_THAT(queue_->String(), ::testing::StartsWith("queue[2000]:1500 lru[5000]:{"));
}

TEST_F(DigestQueueTest, RecordsCarryTheirFieldsAndObfuscationEmptiesTheText) {
  for (int64_t obfuscation : {0, 1, 2}) {
    SCOPED_TRACE(obfuscation);
    Fresh();
    Make({.obfuscation = obfuscation});
    api::Query q = Digest(18446744073709551615ull, "shop.orders find filter.a=?");
    q.Created = 0;
    ASSERT_EQ(queue_->QueueQueryDigest(q), QueueStatus::kQueued);
    TickN(1);
    ASSERT_EQ(Calls().size(), 1u);
    auto want = nlohmann::json::parse(R"([{"id":"18446744073709551615","created":0,"type":"","tags":null}])");
    want[0]["digest"] = obfuscation >= 2 ? "" : "shop.orders find filter.a=?";
    EXPECT_EQ(Calls()[0], want);
    EXPECT_EQ(Requests("/v2/queries")[0]["method"], "PUT");
  }
}

TEST_F(DigestQueueTest, LogLinesNameTheFirstSixIDs) {
  Make({}, {"ok", "ok", "fail"});
  Offer(0x10, 9);
  TickN(1);
  Offer(0xabcdef0123456789ull, 1);
  TickN(1);
  Offer(0x100, 6);
  TickN(1);  // fails: the 6 stay pending
  const std::string log = Log();
  EXPECT_THAT(log, ::testing::HasSubstr(Line(
                       "DEBUG", "-> QueryAPI: [0000000000000010 0000000000000011 0000000000000012 "
                                "0000000000000013 0000000000000014 0000000000000015 ...(3 more)]\n")));
  EXPECT_THAT(log, ::testing::HasSubstr(Line("DEBUG", "Sent 9 Digests to the API without error\n")));
  EXPECT_THAT(log, ::testing::HasSubstr(Line("DEBUG", "-> QueryAPI: [abcdef0123456789]\n")));
  EXPECT_THAT(log, ::testing::HasSubstr(Line("DEBUG", "Sent 1 Digests to the API without error\n")));
  EXPECT_THAT(log, ::testing::HasSubstr(Line("DEBUG", "-> QueryAPI: [0000000000000100 0000000000000101 "
                                                      "0000000000000102 0000000000000103 0000000000000104 "
                                                      "0000000000000105]\n")));
  EXPECT_THAT(log, ::testing::HasSubstr(
                       Line("WARN", "error sending 6 digests to the API: HTTP Status Code: 500 Internal Server Error")));
  EXPECT_EQ(Status(), "Error");
}

TEST_F(DigestQueueTest, StoppingTheTickerFirstSendsNothingMore) {
  struct Case {
    std::vector<std::string> answers;
    std::string exited;
  };
  for (const Case& c : {Case{{}, "ExitedOK"}, Case{{"fail"}, "Exited"}}) {
    SCOPED_TRACE(c.exited);
    Fresh();
    Make({}, c.answers);
    ASSERT_TRUE(WaitFor([&] { return Status() == "Started"; }));
    Offer(1, 100);
    TickN(1);  // 64 sent (or tried); the rest pending
    Offer(101, 50);
    ticker_->Stop();
    ASSERT_TRUE(ticker_->FinishCh().wait_for(std::chrono::seconds(10))) << "the sender unsubscribes as it ends";
    EXPECT_EQ(quits_->load(), 1);
    // The sender runs its quit function first and sets its exit status after it.
    EXPECT_TRUE(WaitFor([&] { return Status() == c.exited; })) << Status();
    queue_->Close();
    queue_.reset();
    EXPECT_EQ(Sizes(), std::vector<size_t>{64}) << "pending and queued digests are not sent";
    EXPECT_EQ(quits_->load(), 1);
    service_.reset();
  }
}

TEST_F(DigestQueueTest, ClosingWhileTheSenderRunsSendsEverythingInOneCall) {
  Make({});
  Offer(1, 100);
  TickN(1);        // 64 sent, 36 pending
  Offer(101, 50);  // queued, not yet taken
  queue_->Close();
  EXPECT_EQ(queue_->QueueQueryDigest(Digest(500)), QueueStatus::kFull) << "a closed queue takes nothing";
  now_ += 1;
  Tick(*ticker_, sub_->C(), At(now_));
  ASSERT_TRUE(WaitFor([&] { return quits_->load() == 1; })) << "the sender ends after the last call";
  EXPECT_EQ(Sizes(), (std::vector<size_t>{64, 86}));
  EXPECT_EQ(Calls().back().back()["id"], "150");
  EXPECT_TRUE(WaitFor([&] { return Status() == "ExitedOK"; })) << Status();
  EXPECT_EQ(ticker_->DroppedDetails().count("DigestQueue"), 0u) << "the subscription was released";
}

TEST_F(DigestQueueTest, DroppingTheQueueEndsAnIdleSenderWithoutSending) {
  Make({});
  Offer(1, 10);
  Settle(sub_->C());
  queue_.reset();
  EXPECT_EQ(quits_->load(), 1);
  EXPECT_TRUE(Calls().empty());
}

TEST(DigestQueueSlotsTest, CheckQuerySlots) {
  EXPECT_FALSE(CheckQuerySlots(1));
  EXPECT_FALSE(CheckQuerySlots(20000));
  EXPECT_FALSE(CheckQuerySlots(kMaxQuerySlots));
  EXPECT_EQ(CheckQuerySlots(0).message(), "invalid max-query-slots 0: the known-digest set supports 1 to 1000000 slots");
  EXPECT_TRUE(CheckQuerySlots(-5));
  EXPECT_TRUE(CheckQuerySlots(kMaxQuerySlots + 1));
  EXPECT_TRUE(CheckQuerySlots(4294967295));
  EXPECT_TRUE(CheckQuerySlots(4294967296));
}

}  // namespace
}  // namespace bp::digest
