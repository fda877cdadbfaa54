/*
 * Implements the text and binary sender loops, the two tick sources that drive them, and the
 * pacing between queue and socket. In both loops a sample first gets its metrics-sent point. Text
 * lines then gather in a buffer that is written as datagrams, while binary samples pass through
 * PacketPacer, which holds or releases them, to FrameWriter, which cuts them into frames. Failed
 * writes are counted and logged with the periodic statistics, not retried. Closing the samples
 * queue ends a loop after what it still holds has been written.
 */
#include "runtime/aggregator/sender.h"

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "core/task.h"
#include "core/text/gotext.h"
#include "core/metric_name.h"
#include "core/ts.h"
#include "runtime/log/log.h"
#include "runtime/process/panic.h"

namespace bp::aggregator {
namespace {

// Runs a thread that sleeps until the next slot, a pause or a stop. The flags change only under
// mu_, so the thread cannot miss a change between testing them and going to sleep.
class PeriodicTimer final : public TickSource {
 public:
  explicit PeriodicTimer(Duration period)
      : period_(period), start_(std::chrono::steady_clock::now()), thread_(StartTask("pace-timer", [this] { Loop(); })) {}
  ~PeriodicTimer() override { Stop(); }
  Chan<SysTime>& C() override { return ch_; }
  void Stop() override {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_one();
    // Stop may run twice, once by the owner and once from the destructor; joinable() makes the
    // second join a no-op.
    if (thread_.joinable()) thread_.join();
  }
  void Pause() override {
    std::lock_guard lk(mu_);
    paused_ = true;
    // Taken under mu_, which every delivery holds, so no tick arrives after this.
    ch_.try_recv();
  }
  void Resume() override {
    {
      std::lock_guard lk(mu_);
      if (!paused_) return;
      paused_ = false;
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    NameThisThread("aggr-timer");
    std::unique_lock lk(mu_);
    auto next = start_ + period_;
    while (!stopped_) {
      if (paused_) {
        cv_.wait(lk, [this] { return stopped_ || !paused_; });
        // Back on the grid of the start: the first slot after now.
        auto now = std::chrono::steady_clock::now();
        // With a 600 s period and a resume 1500 s after the start, 1500 / 600 gives 2, plus 1
        // gives 3, so the next tick falls at 1800 s.
        next = start_ + ((now - start_) / period_ + 1) * period_;
        continue;
      }
      // True means a stop or pause ended the wait, so the loop tests the flags again without a
      // tick; false means the slot was reached.
      if (cv_.wait_until(lk, next, [this] { return stopped_ || paused_; })) continue;
      ch_.replace(Now());
      next += period_;
      auto now = std::chrono::steady_clock::now();
      // Missed slots are skipped, as a Go ticker does, rather than fired in a burst.
      if (next <= now) next += ((now - next) / period_ + 1) * period_;
    }
  }

  const Duration period_;
  const std::chrono::steady_clock::time_point start_;
  Chan<SysTime> ch_{1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  bool paused_ = false;   // guarded by mu_
  // Declared last: the thread starts in the initializer list and uses the members above, which
  // must exist by then.
  Task thread_;
};

// Keeps only the next deadline and leaves the waiting to its reader. There is no lock, so every
// call must come from that one task.
class DeadlineTimer final : public TickSource {
 public:
  explicit DeadlineTimer(Duration period)
      : period_(period), start_(std::chrono::steady_clock::now()), next_(start_ + period) {}
  Chan<SysTime>& C() override { return never_; }
  void Stop() override { stopped_ = true; }
  void Pause() override { paused_ = true; }
  void Resume() override {
    if (!paused_) return;
    paused_ = false;
    // Back on the grid of the start: the first slot after now.
    const auto now = std::chrono::steady_clock::now();
    next_ = start_ + ((now - start_) / period_ + 1) * period_;
  }
  std::optional<Deadline> Due() const override {
    if (stopped_ || paused_) return std::nullopt;
    return next_;
  }
  void Fired() override {
    next_ += period_;
    // With a 29 ms period, a slot due at 29 and handled at 100 moves first to 58, then by (42 / 29
    // + 1) * 29 = 58 to 116, the fourth slot.
    const auto now = std::chrono::steady_clock::now();
    // Missed slots are skipped, as a Go ticker does, rather than fired in a burst.
    if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  }

 private:
  const Duration period_;
  const Deadline start_;
  Deadline next_;
  bool stopped_ = false;
  bool paused_ = false;
  // Nothing is sent here; it exists because C() must return a channel the reader can select on.
  Chan<SysTime> never_{1};
};

int64_t NanosInSecond(SysTime t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1'000'000'000;
  // The remainder takes the sign of the dividend, so a time 1 ns before the epoch gives -1, which
  // becomes 999,999,999.
  return ns < 0 ? ns + 1'000'000'000 : ns;
}

std::string StatsLine(std::string_view who, std::string_view addr, bool exiting, const SenderCounters& c) {
  return text::Sprintf("%s(%s)%s: cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %v)", who,
                     addr, exiting ? " (exiting)" : "", c.cntMetrics, c.cntBytes, c.cntWrites, c.cntWriteErrors,
                     c.last);
}

std::unique_ptr<TickSource> MakeTimer(const SenderSeams& seams, Duration period) {
  return seams.new_timer ? seams.new_timer(period) : NewPeriodicTimer(period);
}

// Closes the client and gives the exit token back on every way out, a panic included.
struct SenderExit {
  std::unique_ptr<Client> client;
  Chan<int>* exit = nullptr;
  ~SenderExit() {
    if (client) client->Close();
    if (exit) exit->try_send(1);
  }
};

std::unique_ptr<Client> MakeClientOrDie(std::string_view address) {
  auto c = NewClient("auto", address);
  if (!c.ok()) {
    log::Fatalln("unable to create client for", address, ":", c.error());
  }
  return std::move(c.value());
}

}  // namespace

std::unique_ptr<TickSource> NewPeriodicTimer(Duration period) { return std::make_unique<PeriodicTimer>(period); }
std::unique_ptr<TickSource> NewDeadlineTimer(Duration period) { return std::make_unique<DeadlineTimer>(period); }

MetricsSentPoint::MetricsSentPoint(std::string_view agent_name) {
  if (!agent_name.empty()) name_ = text::Sprintf("agents.%s.metrics_sent.count", ScrubMetricNameComponent(agent_name));
}

bool MetricsSentPoint::Add(Sample& s) const {
  // Taken before the new point is added, so the point does not count itself: a sample of 3 points
  // reports 3 and leaves with 4.
  size_t n = s.GetNumMetrics();
  if (n == 0) return false;
  if (!name_.empty()) s.Add(Specimen{name_, static_cast<double>(n), 'c'});
  return true;
}

// Cuts the sample into as many frames as it needs. Metrics, bytes and writes are counted before
// the outcome is known, so they include failed writes.
void FrameWriter::Send(const Sample& s) {
  std::vector<Observation> obs = s.GetObservations();
  std::span<const Observation> rest(obs);
  while (!rest.empty()) {
    size_t n = EncodeObservationsBinbuf(rest, buf_);
    // Without this exit the loop would never end, because rest would not shrink. The points not
    // yet framed are dropped.
    if (n == 0) {
      counters_.last = Error::New("encodeObservationsBinbuf returned 0");
      return;
    }
    counters_.cntMetrics += static_cast<int64_t>(n);
    counters_.cntBytes += static_cast<int64_t>(buf_.size());
    counters_.cntWrites++;
    auto w = client_.Write(buf_.bytes());
    if (!w.ok()) {
      counters_.cntWriteErrors++;
      counters_.last = w.error();
      client_.Reset();
    } else if (*w < buf_.size()) {
      counters_.cntWriteErrors++;
      counters_.last = Error::New(text::Sprintf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes", n,
                                              buf_.size(), *w));
      client_.Reset();
    }
    // Advances after a failed write too: that frame is lost and the next one is still tried.
    rest = rest.subspan(n);
  }
}

void PacketPacer::OnSample(Sample s, SysTime now) {
  int64_t ns = NanosInSecond(now);
  // A sample stamped with an earlier second is late already, so it goes out at once and stays out
  // of the average.
  if (s.Timestamp.seconds() < Ts::FromTime(now).seconds()) {
    send_(s);
  } else if (ns < kPaceWindow.count()) {
    queued_ += static_cast<int64_t>(s.GetNumMetrics());
    pending_.push_back(std::move(s));
  } else {
    // Older samples leave before this one, which keeps the order of arrival.
    if (!pending_.empty()) Release(true, Duration::zero());
    if (queued_ != 0) {
      // Smooths over about 15 updates: an average of 100 and 250 queued points give (250 + 1400) /
      // 15 = 110. Zeroing queued_ keeps later samples of the same second from counting the burst
      // again.
      avg_ = (static_cast<double>(queued_) + 14 * avg_) / 15;
      queued_ = 0;
    }
    send_(s);
  }
}

void PacketPacer::OnPaceTick(SysTime now) {
  int64_t ns = NanosInSecond(now);
  if (ns <= kPaceStep.count()) return;
  // Past the window everything is flushed. Before that, one step is taken off the elapsed time, so
  // a tick at 329 ms releases the share due for 300 ms.
  Release(ns > kPaceWindow.count(), Duration(ns - kPaceStep.count()));
}

void PacketPacer::Release(bool flush, Duration elapsed) {
  if (pending_.empty()) return;
  if (flush) {
    for (const Sample& s : pending_) send_(s);
    pending_.clear();
    sent_so_far_ = 0;
    return;
  }
  // Limits one tick to about 3/50 of the average, rounded to nearest. With an average of 100, 300
  // ms elapsed and 30 points sent, cap is 325 / 50 = 6 and due is 41.38 - 30, cut to 11, so
  // allowance is 36.
  int64_t cap = (static_cast<int64_t>(3 * avg_) + 25) / 50;
  double fraction = static_cast<double>(elapsed.count()) / static_cast<double>(kPaceWindow.count());
  int64_t due = static_cast<int64_t>(fraction * avg_ - static_cast<double>(sent_so_far_));
  int64_t allowance = sent_so_far_ + std::min(cap, due);
  // Sends at least one sample per tick, even when due is negative, so the queue keeps moving.
  // Samples go whole and may overshoot: with 4 points each, the example goes from 30 to 34 to 38
  // and stops.
  do {
    Sample s = std::move(pending_.front());
    pending_.pop_front();
    sent_so_far_ += static_cast<int64_t>(s.GetNumMetrics());
    send_(s);
  } while (sent_so_far_ < allowance && !pending_.empty());
}

void SendLinesToAggregator(Chan<Sample>& samples, Chan<int>* exit, std::string_view address,
                           std::string_view agent_name, const SenderSeams& seams) {
  // Set up before the client is made, so the token is given even if that step throws.
  SenderExit on_exit{nullptr, exit};
  on_exit.client = MakeClientOrDie(address);
  Client* client = on_exit.client.get();
  if (!client->IsPacketOriented()) throw process::Panic("plain over unix socket not yet supported");

  MetricsSentPoint sent_point(agent_name);
  std::unique_ptr<TickSource> stats = MakeTimer(seams, kStatsPeriod);
  std::string buf;
  buf.reserve(kTextBufferSize);
  SenderCounters c;
  const std::string addr = client->Addr();

  auto write = [&] {
    c.cntWrites++;
    c.cntBytes += static_cast<int64_t>(buf.size());
    auto w = client->Write(buf);
    if (!w.ok()) {
      c.cntWriteErrors++;
      c.last = w.error();
    } else if (*w < buf.size()) {
      c.cntWriteErrors++;
      c.last = Error::New(text::Sprintf("error sending packet (%d bytes) to aggregator: sent %d bytes", buf.size(), *w));
    }
    // Cleared after a failure too, so the lines are dropped and the next datagram starts empty.
    buf.clear();
  };

  for (;;) {
    if (seams.on_wait) seams.on_wait();
    std::optional<Sample> s;
    std::optional<SysTime> tick;
    int which = Select({RecvCase(samples, s), RecvCase(stats->C(), tick)});
    if (which == 1) {
      log::Printf("%s", StatsLine("SendToAggregator", addr, false, c));
      c = SenderCounters{};
      continue;
    }
    // The samples case without a value means the queue is closed and drained.
    if (!s) break;
    if (!sent_point.Add(*s)) continue;
    for (const Observation& o : s->GetObservations()) {
      EncodeObservation(o, buf);
      // With 490 bytes in the buffer, a 20-byte line makes 510, over 507, and the datagram goes
      // out with that line whole.
      c.cntMetrics++;
      // The line that crosses the threshold ends the datagram without a line end of its own.
      if (buf.size() > kTextFlushThreshold) {
        write();
      } else {
        buf += '\n';
      }
    }
    // Writes what is left of this sample, so a datagram never mixes two samples and no line waits
    // for the next one.
    if (!buf.empty()) write();
  }
  log::Printf("%s", StatsLine("SendToAggregator", addr, true, c));
  stats->Stop();
}

void SendFramesToAggregator(Chan<Sample>& samples, Chan<int>* exit, std::string_view address,
                            std::string_view agent_name, const SenderSeams& seams) {
  SenderExit on_exit{nullptr, exit};
  on_exit.client = MakeClientOrDie(address);
  Client* client = on_exit.client.get();
  // No stream client exists on this platform, so the stream variant of the sender is not offered.
  if (!client->IsPacketOriented()) throw process::Panic("frames over a stream client are not supported");

  MetricsSentPoint sent_point(agent_name);
  std::unique_ptr<TickSource> stats = MakeTimer(seams, kStatsPeriod);
  FrameWriter writer(*client);
  // The pacer calls writer through a reference, so writer is declared first and outlives it.
  PacketPacer pacer([&writer](const Sample& s) { writer.Send(s); });
  const std::string addr = client->Addr();

  // A random offset within one step, so hosts and agents pace on different phases.
  std::mt19937_64 rng(static_cast<uint64_t>(Now().time_since_epoch().count()));
  // Both bounds of the distribution are inclusive, hence the minus one.
  Duration offset(std::uniform_int_distribution<int64_t>(0, kPaceStep.count() - 1)(rng));
  if (seams.sleep) {
    seams.sleep(offset);
  } else {
    std::this_thread::sleep_for(offset);
  }
  // The pace ticks every 29 ms while samples wait: on the loop's own deadline, not a thread.
  std::unique_ptr<TickSource> pace = seams.new_timer ? seams.new_timer(kPaceStep) : NewDeadlineTimer(kPaceStep);
  // Pace ticks only matter while samples wait; between bursts the timer sleeps.
  bool pacing = true;

  for (;;) {
    // Acts only on a change between idle and waiting. The first pass finds nothing pending and
    // pauses the timer.
    if (const bool want = pacer.pending() > 0; want != pacing) {
      if (want) {
        pace->Resume();
      } else {
        pace->Pause();
      }
      pacing = want;
    }
    if (seams.on_wait) seams.on_wait();
    std::optional<Sample> s;
    std::optional<SysTime> pace_tick, stats_tick;
    int which = Select({RecvCase(samples, s), RecvCase(pace->C(), pace_tick), RecvCase(stats->C(), stats_tick)},
                       pacing ? pace->Due() : std::nullopt);
    if (which == kSelectTimeout) {
      // Moves the deadline on before the next wait; otherwise Due() would return the same past
      // time and the select would fire again at once.
      pace->Fired();
      pacer.OnPaceTick(Now());
    } else if (which == 1) {
      // Reached with a source from the seam that ticks on its channel; such a source has no
      // deadline to advance.
      pacer.OnPaceTick(Now());
    } else if (which == 2) {
      log::Printf("%s", StatsLine("sendGobsToAggregatorPacket", addr, false, writer.counters()));
      writer.counters() = SenderCounters{};
    } else if (!s) {
      break;
    } else if (sent_point.Add(*s)) {
      // Add has run by now, so the pacer's point counts include the metrics-sent point.
      pacer.OnSample(std::move(*s), Now());
    }
  }
  // Comes before the last statistics line so that its writes are counted there.
  pacer.Flush();
  log::Printf("%s", StatsLine("sendGobsToAggregatorPacket", addr, true, writer.counters()));
  pace->Stop();
  stats->Stop();
}

}  // namespace bp::aggregator
