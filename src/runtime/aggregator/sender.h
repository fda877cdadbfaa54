#pragma once
// The sender loops towards the aggregator agent: the text sender and the binary packet sender,
// which spreads the samples that arrive at the start of each second over its first 725 ms in
// 29 ms steps. Each sender is one task and the only reader of its samples queue; it owns every
// sample it receives. The timers and the start offset come through seams so tests drive them.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/sample.h"
#include "runtime/aggregator/client.h"
#include "runtime/aggregator/encode.h"

namespace bp::aggregator {

inline constexpr Duration kPaceStep = std::chrono::milliseconds(29);
inline constexpr Duration kPaceWindow = std::chrono::milliseconds(725);
inline constexpr Duration kStatsPeriod = std::chrono::seconds(600);
// A text datagram is written once it holds more than this many bytes.
inline constexpr size_t kTextFlushThreshold = 507;
inline constexpr size_t kTextBufferSize = 1016;

// Timer ticks as a channel of capacity 1 holding the latest tick (a slow reader misses ticks,
// never queues them). Stop ends the ticks; the channel is not closed. Pause holds the ticks back
// (and discards one not yet taken) until Resume, whose first tick falls on the same rhythm as if
// the timer had never paused: a reader with nothing to do lets the timer sleep. A source that
// cannot pause keeps ticking.
class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual Chan<SysTime>& C() = 0;
  virtual void Stop() = 0;
  virtual void Pause() {}
  virtual void Resume() {}
  // A source without a thread of its own sends nothing on C(): its reader waits until Due()
  // (the deadline of its select; none while paused or stopped) and then calls Fired(). A source
  // that ticks on C() has no deadline.
  virtual std::optional<Deadline> Due() const { return std::nullopt; }
  virtual void Fired() {}
};
// A real periodic timer on its own thread, first tick one period from now; its ticks stay on
// the rhythm of that start (missed ones are skipped) across pauses.
std::unique_ptr<TickSource> NewPeriodicTimer(Duration period);
// The same rhythm without a thread, through Due and Fired, for a reader that waits on a
// deadline anyway: a fast timer then costs no second wake-up per tick. Used by its reader only.
std::unique_ptr<TickSource> NewDeadlineTimer(Duration period);

struct SenderSeams {
  // Empty: NewPeriodicTimer, or NewDeadlineTimer for the packet sender's pace.
  std::function<std::unique_ptr<TickSource>(Duration period)> new_timer;
  std::function<void(Duration)> sleep;                                    // empty: a real sleep
  // Called each time a sender loop is about to wait again, after it has acted on a sample or a
  // tick; tests use it to know the loop is idle. Empty: nothing.
  std::function<void()> on_wait;
};

// What a sender has done since its last statistics line; counted for attempted writes.
struct SenderCounters {
  int64_t cntMetrics = 0;
  int64_t cntBytes = 0;
  int64_t cntWrites = 0;
  int64_t cntWriteErrors = 0;
  Error last;
};

// Adds "agents.<scrubbed agent name>.metrics_sent.count" ('c', the number of points before it)
// to samples that have points. With an empty agent name nothing is added.
class MetricsSentPoint {
 public:
  explicit MetricsSentPoint(std::string_view agent_name);
  // False for a sample without points: it is not to be written at all.
  bool Add(Sample& s) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Writes one sample as 508-byte frames to a packet client, counting what it does.
class FrameWriter {
 public:
  explicit FrameWriter(Client& client) : client_(client), buf_(kPacketFrameLimit) {}
  void Send(const Sample& s);
  SenderCounters& counters() { return counters_; }

 private:
  Client& client_;
  FrameBuffer buf_;
  SenderCounters counters_;
};

// The pacing state of the binary packet sender: the pending samples of the current second and
// the smoothed number of points per second. Time is passed in, so tests step it by hand.
class PacketPacer {
 public:
  explicit PacketPacer(std::function<void(const Sample&)> send) : send_(std::move(send)) {}
  // A sample that already carries its metrics-sent point.
  void OnSample(Sample s, SysTime now);
  void OnPaceTick(SysTime now);
  // Sends everything still pending (the stop).
  void Flush() { Release(true, Duration::zero()); }

  size_t pending() const { return pending_.size(); }
  double avg() const { return avg_; }
  int64_t sent_so_far() const { return sent_so_far_; }

 private:
  void Release(bool flush, Duration elapsed);

  std::function<void(const Sample&)> send_;
  std::deque<Sample> pending_;
  int64_t sent_so_far_ = 0;
  int64_t queued_ = 0;
  double avg_ = 100;
};

// The text sender: one line per point, datagrams of a little more than 507 bytes. Runs until
// `samples` is closed; on every way out closes its client and, when `exit` is given, puts one
// token into it without waiting. A client that cannot be made is fatal (status 1).
void SendLinesToAggregator(Chan<Sample>& samples, Chan<int>* exit, std::string_view address,
                           std::string_view agent_name, const SenderSeams& seams = {});

// The binary sender: paced frames of at most 508 bytes, one datagram each. Same lifecycle.
void SendFramesToAggregator(Chan<Sample>& samples, Chan<int>* exit, std::string_view address,
                            std::string_view agent_name, const SenderSeams& seams = {});

}  // namespace bp::aggregator
