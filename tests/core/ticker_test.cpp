#include "core/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/eventually.h"

namespace bp {
namespace {

using namespace std::chrono_literals;

SysTime At(int64_t unix_seconds) { return SysTime(std::chrono::seconds(unix_seconds)); }

using testing::Eventually;

// Which of the next `n` deliveries (numbered from 1) reach the subscriber, taking each at once.
std::vector<int> DeliveredOf(Ticker& t, Subscriber& s, int n) {
  std::vector<int> got;
  for (int i = 1; i <= n; ++i) {
    t.deliver(At(i));
    if (s.C().try_recv().ok()) got.push_back(i);
  }
  return got;
}

TEST(Ticker, OnlyStartedSubscriptionsReceiveAndSlowOnesKeepTheNewestTick) {
  auto t = Ticker::NewManual();
  auto idle = t->Subscribe("idle");  // C() never called
  auto slow = t->Subscribe("slow");
  Chan<SysTime>& q = slow->C();
  t->deliver(At(1));
  t->deliver(At(2));
  t->deliver(At(3));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.try_recv().value, std::optional<SysTime>(At(3)));
  EXPECT_EQ(t->Dropped(), 2u);
  EXPECT_EQ(t->DroppedDetails(), (std::map<std::string, uint64_t>{{"idle", 0}, {"slow", 2}, {"ticker", 2}}));
  EXPECT_EQ(idle->C().try_recv().status, RecvStatus::kEmpty);  // started only now
}

TEST(Ticker, ResubscribingANameClosesTheOldQueueAndCarriesItsDrops) {
  auto t = Ticker::NewManual();
  auto first = t->Subscribe("status");
  Chan<SysTime>& old_q = first->C();
  for (int i = 1; i <= 4; ++i) t->deliver(At(i));
  auto second = t->Subscribe("status");
  EXPECT_TRUE(old_q.closed());
  EXPECT_EQ(old_q.recv(), std::optional<SysTime>(At(4)));  // still readable, then closed
  EXPECT_EQ(old_q.recv(), std::nullopt);
  EXPECT_EQ(t->DroppedDetails(), (std::map<std::string, uint64_t>{{"status", 3}, {"ticker", 3}}));
  second->C();
  t->deliver(At(5));
  EXPECT_EQ(second->C().try_recv().value, std::optional<SysTime>(At(5)));
}

// The replaced holder's late Unsubscribe must not remove the newer subscription of its name,
// whether or not its queue was already closed when it was replaced.
TEST(Ticker, OldHolderUnsubscribingLeavesTheNewSubscriptionRegistered) {
  for (bool nuked_first : {false, true}) {
    SCOPED_TRACE(nuked_first ? "nuked before replaced" : "open when replaced");
    auto t = Ticker::NewManual();
    auto old_sub = t->Subscribe("DigestQueue");
    old_sub->C();
    if (nuked_first) old_sub->Nuke();
    auto new_sub = t->Subscribe("DigestQueue");
    Chan<SysTime>& q = new_sub->C();
    old_sub->Unsubscribe();

    t->deliver(At(10));
    EXPECT_EQ(q.try_recv().value, std::optional<SysTime>(At(10)));
    EXPECT_EQ(t->DroppedDetails().count("DigestQueue"), 1u);

    t->Stop();
    EXPECT_FALSE(t->FinishCh().closed());  // the new holder has not left yet
    EXPECT_EQ(t->SubscriptionNames(), std::vector<std::string>{"DigestQueue"});
    new_sub->Unsubscribe();
    EXPECT_TRUE(t->FinishCh().closed());
    EXPECT_TRUE(t->SubscriptionNames().empty());
  }
}

TEST(Ticker, SetPeriodCountsTicksFromNow) {
  struct Case {
    int64_t period, phase;
    std::vector<int> want;  // of the next 12 deliveries
  };
  const Case cases[] = {
      {1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {5, 0, {5, 10}},
      {5, 3, {2, 7, 12}},  // the (p - ph)-th tick, then every p-th
      {5, 4, {1, 6, 11}},
      {5, 5, {1, 6, 11}},  // phase out of range: the next tick
      {4, -1, {1, 5, 9}},
      {0, 0, {}},  // paused
      {-3, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.period) + "," + std::to_string(c.phase));
    auto t = Ticker::NewManual();
    auto s = t->Subscribe("x");
    s->C();
    s->SetPeriod(c.period, c.phase);
    EXPECT_EQ(DeliveredOf(*t, *s, 12), c.want);
  }
}

TEST(Ticker, SetPeriodLongRhythmsAndResumeAfterPause) {
  auto t = Ticker::NewManual();
  auto s = t->Subscribe("x");
  s->C();
  s->SetPeriod(305, 300);
  EXPECT_EQ(DeliveredOf(*t, *s, 320), (std::vector<int>{5, 310}));
  s->SetPeriod(60, 0);
  EXPECT_EQ(DeliveredOf(*t, *s, 130), (std::vector<int>{60, 120}));
  s->SetPeriod(0, 0);
  EXPECT_EQ(DeliveredOf(*t, *s, 10), (std::vector<int>{}));
  s->SetPeriod(3, 1);
  EXPECT_EQ(DeliveredOf(*t, *s, 6), (std::vector<int>{2, 5}));
}

TEST(Ticker, ChangingThePeriodDiscardsAWaitingTick) {
  auto t = Ticker::NewManual();
  auto s = t->Subscribe("x");
  Chan<SysTime>& q = s->C();
  t->deliver(At(1));
  s->SetPeriod(3, 0);  // the waiting tick goes, and counts as one of the three
  EXPECT_EQ(q.try_recv().status, RecvStatus::kEmpty);
  t->deliver(At(2));
  EXPECT_EQ(q.try_recv().status, RecvStatus::kEmpty);
  t->deliver(At(3));
  EXPECT_EQ(q.try_recv().value, std::optional<SysTime>(At(3)));

  s->SetPeriod(1, 0);
  t->deliver(At(4));
  s->SetPeriod(1, 0);  // unchanged period: the waiting tick stays
  EXPECT_EQ(q.try_recv().value, std::optional<SysTime>(At(4)));
  EXPECT_EQ(t->Dropped(), 0u);
}

TEST(Ticker, NukeAndDrySubscriptionsGetNoTicksButHoldTheFinish) {
  auto t = Ticker::NewManual();
  auto dry = t->DrySubscribe("cloudwatch");
  auto nuked = t->Subscribe("sizes");
  Chan<SysTime>& dq = dry->C();
  Chan<SysTime>& nq = nuked->C();
  EXPECT_TRUE(dq.closed());
  nuked->Nuke();
  t->deliver(At(1));
  EXPECT_EQ(dq.try_recv().status, RecvStatus::kClosed);
  EXPECT_EQ(nq.try_recv().status, RecvStatus::kClosed);
  EXPECT_EQ(t->DroppedDetails().size(), 3u);  // both still registered, plus "ticker"

  t->Stop();
  dry->Unsubscribe();
  EXPECT_FALSE(t->FinishCh().closed());
  nuked->Unsubscribe();
  nuked->Unsubscribe();  // a second time is harmless
  EXPECT_TRUE(t->FinishCh().closed());
}

TEST(Ticker, StopClosesQueuesAndWakesBlockedHolders) {
  auto t = Ticker::NewManual();
  constexpr int kHolders = 5;
  std::vector<std::shared_ptr<Subscriber>> subs;
  for (int i = 0; i < kHolders; ++i) subs.push_back(t->Subscribe("h" + std::to_string(i)));
  std::atomic<int> left{0};
  std::vector<std::thread> holders;
  for (auto& s : subs) {
    Chan<SysTime>* q = &s->C();
    holders.emplace_back([q, s, &left] {
      while (q->recv()) {
      }
      s->Unsubscribe();
      left.fetch_add(1);
    });
  }
  for (auto& s : subs) Eventually([&] { return s->C().blocked_receivers() == 1; });
  t->Stop();
  t->Stop();
  EXPECT_TRUE(t->FinishCh().wait_for(10s));
  for (auto& h : holders) h.join();
  EXPECT_EQ(left.load(), kHolders);
  EXPECT_TRUE(t->Stopped());

  // After the stop: no deliveries, and new subscriptions come closed.
  t->deliver(At(1));
  auto late = t->Subscribe("late");
  EXPECT_EQ(late->C().recv(), std::nullopt);
  late->Unsubscribe();
}

TEST(Ticker, StopWithNothingRegisteredFinishesAtOnce) {
  auto t = Ticker::NewManual();
  EXPECT_FALSE(t->FinishCh().closed());
  t->Stop();
  EXPECT_TRUE(t->FinishCh().closed());
}

// Holders racing deliveries: every tick is either taken, still waiting at the stop, or counted
// as dropped; none is lost uncounted and the stamps a holder sees only increase.
TEST(Ticker, UnderConcurrencyEveryTickIsTakenOrCounted) {
  auto t = Ticker::NewManual();
  constexpr int kHolders = 6, kTicks = 3000;
  std::vector<std::shared_ptr<Subscriber>> subs;
  std::vector<int> taken(kHolders, 0);
  std::vector<std::thread> holders;
  for (int i = 0; i < kHolders; ++i) {
    auto s = t->Subscribe("h" + std::to_string(i));
    subs.push_back(s);
    Chan<SysTime>* q = &s->C();
    holders.emplace_back([q, s, i, &taken] {
      SysTime last{};
      while (auto tick = q->recv()) {
        EXPECT_GT(*tick, last);
        last = *tick;
        ++taken[i];
        if (i % 2 == 0) std::this_thread::yield();  // some slow holders
      }
      s->Unsubscribe();
    });
  }
  for (int k = 1; k <= kTicks; ++k) t->deliver(At(k));
  auto details = t->DroppedDetails();  // read before the holders unsubscribe
  t->Stop();
  for (auto& h : holders) h.join();
  uint64_t total = 0;
  for (int i = 0; i < kHolders; ++i) {
    uint64_t dropped = details["h" + std::to_string(i)];
    EXPECT_EQ(taken[i] + dropped, static_cast<uint64_t>(kTicks)) << "holder " << i;
    total += dropped;
  }
  EXPECT_EQ(t->Dropped(), total);
  EXPECT_TRUE(t->FinishCh().closed());
}

TEST(TickAlignmentDelay, WakesWhereUnixTimeModuloPeriodIsThePhase) {
  using std::chrono::milliseconds;
  struct Case {
    int64_t now_ms, period_ms, phase_ms, want_ms;
  };
  const Case cases[] = {
      {1000300, 1000, 1000, 700},   // next whole second
      {1000000, 1000, 1000, 1000},  // exactly on a second: the next one
      {1000300, 1000, 0, 700},
      {1000000, 1000, 0, 0},
      {1000500, 5000, 1000, 500},   // to 1001, and 1001 mod 5 = 1
      {1002500, 5000, 1000, 3500},  // to 1006
      {1001000, 5000, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now_ms);
    EXPECT_EQ(TickAlignmentDelay(SysTime(milliseconds(c.now_ms)), milliseconds(c.period_ms), milliseconds(c.phase_ms)),
              milliseconds(c.want_ms));
  }
}

// The delivery task against a clock the test holds still: it may wake before the second, but
// it must not deliver until the clock has reached it.
TEST(TickerTask, NeverStampsATickBeforeItsSecond) {
  ManualClock clock(SysTime(std::chrono::milliseconds(999990)));
  ScopedClock scoped(&clock);
  auto t = Ticker::New(1s, 1s);
  auto s = t->Subscribe("status");
  Chan<SysTime>& q = s->C();
  EXPECT_EQ(q.recv_for(100ms).status, RecvStatus::kTimeout);  // the clock still reads 999.99
  clock.Set(SysTime(std::chrono::milliseconds(1000250)));
  RecvResult<SysTime> tick = q.recv_for(10s);
  ASSERT_TRUE(tick.ok());
  EXPECT_EQ(*tick.value, At(1000));
  t->Stop();
  EXPECT_EQ(q.recv_for(10s).status, RecvStatus::kClosed);
  s->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().closed());
}

TEST(TickerTask, StopDuringTheAlignmentWaitDeliversNothing) {
  ManualClock clock(SysTime(std::chrono::milliseconds(999900)));
  ScopedClock scoped(&clock);
  auto t = Ticker::New(1s, 1s);
  auto s = t->Subscribe("status");
  Chan<SysTime>& q = s->C();
  t->Stop();
  EXPECT_EQ(q.recv_for(10s).status, RecvStatus::kClosed);
  s->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().closed());
  t.reset();  // joins the task, which must have left its wait
}

}  // namespace
}  // namespace bp
