#include "core/chan.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/eventually.h"

namespace bp {
namespace {

using namespace std::chrono_literals;

using testing::Eventually;

TEST(Chan, BufferedOutcomesAndDrainAfterClose) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.try_recv().status, RecvStatus::kEmpty);
  EXPECT_EQ(ch.recv_for(1ms).status, RecvStatus::kTimeout);
  EXPECT_EQ(ch.try_send(1), SendStatus::kOk);
  EXPECT_TRUE(ch.send(2));
  EXPECT_EQ(ch.try_send(3), SendStatus::kFull);
  EXPECT_EQ(ch.send_for(4, 1ms), SendStatus::kTimeout);
  EXPECT_EQ(ch.size(), 2u);

  ch.close();
  ch.close();  // idempotent
  EXPECT_FALSE(ch.send(5));
  EXPECT_EQ(ch.try_send(5), SendStatus::kClosed);
  EXPECT_EQ(ch.send_for(5, 1ms), SendStatus::kClosed);

  // What was buffered before the close is still delivered, in order; then closed.
  RecvResult<int> r = ch.try_recv();
  ASSERT_EQ(r.status, RecvStatus::kOk);
  EXPECT_EQ(*r.value, 1);
  EXPECT_EQ(ch.recv(), std::optional<int>(2));
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_EQ(ch.try_recv().status, RecvStatus::kClosed);
  EXPECT_EQ(ch.recv_for(1h).status, RecvStatus::kClosed);  // returns at once
}

TEST(Chan, MoveOnlyValues) {
  Chan<std::unique_ptr<std::string>> ch(1);
  ASSERT_TRUE(ch.send(std::make_unique<std::string>("x")));
  auto v = ch.recv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, "x");
}

TEST(Chan, CloseWakesBlockedSendersAndDropsTheirValues) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.send(0));
  constexpr int kSenders = 4;
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (int i = 1; i <= kSenders; ++i) {
    senders.emplace_back([&, i] {
      if (!ch.send(i)) failed.fetch_add(1);
    });
  }
  Eventually([&] { return ch.blocked_senders() == kSenders; });
  ch.close();
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed.load(), kSenders);
  EXPECT_EQ(ch.recv(), std::optional<int>(0));
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Chan, CloseWakesBlockedReceivers) {
  Chan<int> ch(0);
  std::atomic<int> ended{0};
  std::vector<std::thread> receivers;
  for (int i = 0; i < 3; ++i) {
    receivers.emplace_back([&] {
      if (ch.recv() == std::nullopt) ended.fetch_add(1);
    });
  }
  Eventually([&] { return ch.blocked_receivers() == 3; });
  ch.close();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(ended.load(), 3);
}

TEST(Chan, BlockedSenderMovesIntoTheFreedSlotInOrder) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  std::thread sender([&] { EXPECT_TRUE(ch.send(2)); });
  Eventually([&] { return ch.blocked_senders() == 1; });
  EXPECT_EQ(ch.recv(), std::optional<int>(1));
  sender.join();
  EXPECT_EQ(ch.try_recv().value, std::optional<int>(2));
}

// A byte budget on top of the count: a value that would pass the budget does not fit (a try
// gives kFull, a send waits for room), an empty channel takes any value, and the freed bytes let
// blocked senders in, in their order.
TEST(Chan, ByteBudgetBoundsTheBufferedCostsToo) {
  Chan<std::string> ch(10, 10, [](const std::string& s) { return s.size(); });
  EXPECT_EQ(ch.try_send(std::string(6, 'a')), SendStatus::kOk);
  EXPECT_EQ(ch.try_send(std::string(5, 'b')), SendStatus::kFull);
  EXPECT_EQ(ch.try_send(std::string(4, 'c')), SendStatus::kOk);
  EXPECT_EQ(ch.buffered_bytes(), 10u);
  EXPECT_EQ(ch.try_send(""), SendStatus::kOk) << "a value of no cost fits a budget already used up";
  std::thread sender([&] {
    EXPECT_TRUE(ch.send(std::string(5, 'd')));
    EXPECT_TRUE(ch.send(std::string(30, 'e')));
  });
  Eventually([&] { return ch.blocked_senders() == 1; });
  EXPECT_EQ(ch.recv(), std::string(6, 'a'));  // 4 + 5 now buffered
  Eventually([&] { return ch.blocked_senders() == 1; });
  EXPECT_EQ(ch.buffered_bytes(), 9u);
  EXPECT_EQ(ch.recv(), std::string(4, 'c'));
  EXPECT_EQ(ch.recv(), "");
  EXPECT_EQ(ch.recv(), std::string(5, 'd'));  // now empty: the dear value gets in
  sender.join();
  EXPECT_EQ(ch.buffered_bytes(), 30u);
  EXPECT_EQ(ch.try_recv().value, std::string(30, 'e'));
  EXPECT_EQ(ch.buffered_bytes(), 0u);
  // The count still holds below the budget.
  Chan<std::string> two(2, 100, [](const std::string& s) { return s.size(); });
  EXPECT_EQ(two.try_send("x"), SendStatus::kOk);
  EXPECT_EQ(two.try_send("y"), SendStatus::kOk);
  EXPECT_EQ(two.try_send("z"), SendStatus::kFull);
}

TEST(Chan, RendezvousCompletesOnlyWhenAReceiverHoldsTheValue) {
  Chan<int> ch(0);
  EXPECT_EQ(ch.try_send(1), SendStatus::kFull);  // nobody waiting
  EXPECT_EQ(ch.send_for(1, 1ms), SendStatus::kTimeout);
  EXPECT_EQ(ch.try_recv().status, RecvStatus::kEmpty);  // the timed-out value is gone

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.send(7));
    sent = true;
  });
  Eventually([&] { return ch.blocked_senders() == 1; });
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.size(), 0u);
  EXPECT_EQ(ch.recv(), std::optional<int>(7));
  sender.join();
  EXPECT_TRUE(sent.load());

  // try_send succeeds exactly when a receiver is already waiting, and hands it the value.
  std::optional<int> got;
  std::thread receiver([&] { got = ch.recv(); });
  Eventually([&] { return ch.blocked_receivers() == 1; });
  EXPECT_EQ(ch.try_send(8), SendStatus::kOk);
  receiver.join();
  EXPECT_EQ(got, std::optional<int>(8));
}

TEST(Chan, RendezvousSenderInterruptedByCloseIsNeverReceived) {
  Chan<int> ch(0);
  std::thread sender([&] { EXPECT_FALSE(ch.send(9)); });
  Eventually([&] { return ch.blocked_senders() == 1; });
  ch.close();
  sender.join();
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Chan, ReplaceKeepsOnlyTheNewest) {
  Chan<int> ch(1);
  EXPECT_FALSE(ch.replace(1));
  EXPECT_TRUE(ch.replace(2));
  EXPECT_TRUE(ch.replace(3));
  EXPECT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch.recv(), std::optional<int>(3));

  // A receiver already waiting gets the value directly; nothing is dropped.
  std::optional<int> got;
  std::thread receiver([&] { got = ch.recv(); });
  Eventually([&] { return ch.blocked_receivers() == 1; });
  EXPECT_FALSE(ch.replace(4));
  receiver.join();
  EXPECT_EQ(got, std::optional<int>(4));

  ch.close();
  EXPECT_FALSE(ch.replace(5));
  EXPECT_EQ(ch.try_recv().status, RecvStatus::kClosed);
}

// Every value a send reports as delivered is received exactly once, and none that it reports
// as dropped is, whatever the capacity and even with a close racing the senders.
TEST(Chan, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  for (size_t cap : {0u, 1u, 16u}) {
    for (bool close_early : {false, true}) {
      SCOPED_TRACE("capacity " + std::to_string(cap) + (close_early ? " closed early" : ""));
      Chan<int> ch(cap);
      constexpr int kProducers = 4, kConsumers = 3, kEach = 2000;
      std::vector<std::vector<int>> accepted(kProducers), received(kConsumers);
      std::atomic<int> received_count{0};
      std::vector<std::thread> threads;
      for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
          for (int i = 0; i < kEach; ++i) {
            int v = p * kEach + i;
            bool ok = (i % 3 == 0) ? ch.try_send(v) == SendStatus::kOk
                      : (i % 3 == 1) ? ch.send_for(v, 50ms) == SendStatus::kOk
                                     : ch.send(v);
            if (ok) accepted[p].push_back(v);
          }
        });
      }
      for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
          while (auto v = ch.recv()) {
            received[c].push_back(*v);
            received_count.fetch_add(1);
          }
        });
      }
      if (close_early) {
        Eventually([&] { return received_count.load() >= 100; });
        ch.close();
      }
      for (int p = 0; p < kProducers; ++p) threads[p].join();
      ch.close();
      for (int c = 0; c < kConsumers; ++c) threads[kProducers + c].join();

      std::multiset<int> want, got;
      for (auto& a : accepted) want.insert(a.begin(), a.end());
      for (auto& r : received) got.insert(r.begin(), r.end());
      EXPECT_EQ(got, want);
      if (!close_early) {
        EXPECT_GT(want.size(), 0u);
      }
      // Each producer's accepted values arrive at one consumer in the order they were sent.
      for (auto& r : received) {
        std::vector<int> last(kProducers, -1);
        for (int v : r) {
          EXPECT_GT(v, last[v / kEach]);
          last[v / kEach] = v;
        }
      }
    }
  }
}

TEST(Select, TimesOutWhenNothingIsReady) {
  Chan<int> a(1);
  Chan<std::string> b(0);
  std::optional<int> av;
  std::optional<std::string> bv;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Select({RecvCase(a, av), RecvCase(b, bv)}, t0 + 20ms), kSelectTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
  EXPECT_EQ(a.waiter_count(), 0u);
  EXPECT_EQ(b.waiter_count(), 0u);
  // A deadline in the past still takes what is ready.
  ASSERT_TRUE(a.send(1));
  EXPECT_EQ(Select({RecvCase(a, av), RecvCase(b, bv)}, t0), 0);
  EXPECT_EQ(av, std::optional<int>(1));
}

TEST(Select, WakesForAValueSentWhileItWaits) {
  Chan<int> a(1);
  Chan<std::string> b(0);  // a rendezvous sender is taken by the select
  std::optional<int> av;
  std::optional<std::string> bv;
  int fired = -2;
  std::thread waiter([&] { fired = Select({RecvCase(a, av), RecvCase(b, bv)}); });
  Eventually([&] { return b.waiter_count() == 1; });
  EXPECT_TRUE(b.send("tick"));
  waiter.join();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(bv, std::optional<std::string>("tick"));
  EXPECT_EQ(a.waiter_count(), 0u);
}

TEST(Select, RendezvousTrySendReachesAWaitingSelect) {
  Chan<int> ch(0);
  Chan<std::string> other(0);
  std::optional<int> got;
  std::optional<std::string> unused;
  int fired = -2;
  std::thread waiter([&] { fired = Select({RecvCase(other, unused), RecvCase(ch, got)}); });
  Eventually([&] { return ch.try_send(8) == SendStatus::kOk; });
  if (::testing::Test::HasFatalFailure()) other.close();  // let the select go
  waiter.join();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(got, std::optional<int>(8));
  EXPECT_EQ(ch.waiter_count(), 0u);

  // Around the deadlines of timed selects: every value a try_send handed over is what a select
  // returned, in order, and none is lost to a select that timed out meanwhile.
  std::atomic<bool> stop{false};
  std::atomic<int> handed{0};
  std::thread sender([&] {
    int v = 0;
    while (!stop.load()) {
      if (ch.try_send(v) == SendStatus::kOk) {
        ++v;
        ++handed;
      }
    }
  });
  int received = 0;
  for (int i = 0; i < 2000; ++i) {
    std::optional<int> v;
    if (Select({RecvCase(ch, v)}, std::chrono::steady_clock::now() + 50us) == 0) {
      ASSERT_EQ(v, std::optional<int>(received));
      ++received;
    }
  }
  stop = true;
  sender.join();
  EXPECT_EQ(received, handed.load());
  EXPECT_GT(received, 0);
}

TEST(Select, ClosedChannelsAndDoneSignalsCountAsReady) {
  Chan<int> a(1);
  Done stop;
  std::optional<int> av = 5;
  std::thread closer([&] {
    Eventually([&] { return stop.chan().waiter_count() == 1; });
    stop.close();
  });
  EXPECT_EQ(Select({RecvCase(a, av), DoneCase(stop)}), 1);
  closer.join();

  a.close();
  EXPECT_EQ(Select({RecvCase(a, av)}), 0);
  EXPECT_EQ(av, std::nullopt);  // fired for the close, no value
}

TEST(Select, RotatesSoOneBusyChannelCannotStarveAnother) {
  Chan<int> a(1), b(1);
  std::optional<int> av, bv;
  int counts[2] = {0, 0};
  for (int i = 0; i < 100; ++i) {
    a.try_send(1);
    b.try_send(2);
    int idx = Select({RecvCase(a, av), RecvCase(b, bv)});
    ASSERT_TRUE(idx == 0 || idx == 1);
    ++counts[idx];
  }
  EXPECT_GE(counts[0], 40);
  EXPECT_GE(counts[1], 40);
}

TEST(Done, WaitsAndReportsClose) {
  Done d;
  EXPECT_FALSE(d.closed());
  EXPECT_FALSE(d.wait_for(1ms));
  std::thread t([&] { d.wait(); });
  Eventually([&] { return d.chan().blocked_receivers() == 1; });
  d.close();
  d.close();
  t.join();
  EXPECT_TRUE(d.closed());
  EXPECT_TRUE(d.wait_for(1h));
}

TEST(ExitChan, TokenLifecycle) {
  // Never started: the stop's wait finds the birth token at once.
  auto never = NewExitChan();
  EXPECT_EQ(never->recv_for(1h).status, RecvStatus::kOk);

  // Started: the starter takes the token, the stop waits until the task gives it back.
  auto ch = NewExitChan();
  ASSERT_EQ(ch->try_recv().status, RecvStatus::kOk);
  EXPECT_EQ(ch->recv_for(1ms).status, RecvStatus::kTimeout);
  std::thread task([&] { EXPECT_EQ(ch->try_send(1), SendStatus::kOk); });
  EXPECT_EQ(ch->recv_for(1h).status, RecvStatus::kOk);
  task.join();
  // A second give-back never blocks the task, even if nobody waits.
  EXPECT_EQ(ch->try_send(1), SendStatus::kOk);
  EXPECT_EQ(ch->try_send(1), SendStatus::kFull);
}

}  // namespace
}  // namespace bp

namespace bp {
namespace {

// The channels' brief spin follows the processors this process may use, not the machine's.
TEST(ChanSpin, OnlyWhenMoreThanOneProcessorIsAllowed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the count is read on first use
  cpu_set_t allowed;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
  EXPECT_EXIT(
      {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int i = 0; i < CPU_SETSIZE; ++i)
          if (CPU_ISSET(i, &allowed)) {
            CPU_SET(i, &one);
            break;
          }
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) std::exit(2);
        std::exit(chan_detail::SpinPays() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  if (CPU_COUNT(&allowed) > 1) {
    EXPECT_EXIT(std::exit(chan_detail::SpinPays() ? 0 : 1), ::testing::ExitedWithCode(0), "");
    // Whoever narrows the affinity later says so.
    EXPECT_EXIT(
        {
          SetAllowedCpuCount(1);
          std::exit(chan_detail::SpinPays() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace bp
