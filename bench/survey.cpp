// The survey's own CPU for one tick with 200 operations in progress: decoding the 23 replies
// (from BSON bytes, as the driver hands them over), digests, families, gauges and the sample.
// The server and the wire are not part of it: an in-process runner answers from prepared bytes.
// BM_SurveyTickPeakMemory measures what one tick holds at its peak, above what the process held
// before it, against the size of the largest reply's BSON (the agent's bound is about 3 times).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "queries/survey/current_ops.h"
#include "runtime/log/log.h"

namespace {

using bp::mongo::Value;

// Builds the operation document for index i. One index in four is idle; the others take their
// command from i % 3. For example, 7 is idle (7 % 4 == 3), 4 is an aggregate on "events_4" and 5
// is an update. With 200 operations that makes 50 idle and 150 active. The same i gives the same
// document, so runs are comparable.
Value Operation(int i) {
  const std::string client = "10.0.0." + std::to_string(i % 20) + ":" + std::to_string(40000 + i);
  if (i % 4 == 3) {  // idle connections
    return Value::Doc({{"active", Value::Bool(false)}, {"client", Value::String(client)},
                       {"connectionId", Value::Int32(i)}, {"desc", Value::String("conn" + std::to_string(i))}});
  }
  Value command;
  // The find filter and the update differ between operations only in their literals, while the
  // aggregate's collection name takes seven values.
  switch (i % 3) {
    case 0:
      command = Value::Doc({{"find", Value::String("orders")},
                            {"filter", Value::Doc({{"status", Value::String("A")},
                                                   {"qty", Value::Doc({{"$gt", Value::Int32(i)}})}})},
                            {"limit", Value::Int32(10)},
                            {"lsid", Value::Doc({{"id", Value::Binary(std::string(16, '\x02'), 4)}})},
                            {"$db", Value::String("shop")}});
      break;
    case 1:
      command = Value::Doc({{"aggregate", Value::String("events_" + std::to_string(i % 7))},
                            {"pipeline", Value::Array({Value::Doc({{"$match", Value::Doc({{"k", Value::Int32(i)}})}}),
                                                       Value::Doc({{"$group", Value::Doc({{"_id", Value::String("$k")},
                                                                                          {"n", Value::Doc({{"$sum", Value::Int32(1)}})}})}})})},
                            {"cursor", Value::Doc()},
                            {"$db", Value::String("shop")}});
      break;
    default:
      command = Value::Doc({{"update", Value::String("carts")},
                            {"updates", Value::Array({Value::Doc({{"q", Value::Doc({{"_id", Value::Int32(i)}})},
                                                                  {"u", Value::Doc({{"$set", Value::Doc({{"x", Value::Int32(1)}})}})}})})},
                            {"ordered", Value::Bool(true)},
                            {"$db", Value::String("shop")}});
  }
  // The remaining fields cycle with different periods, so their combinations vary. For i = 18,
  // secs_running is 8 and microsecs_running 8000017. The "op" test on i % 3 == 2 has to agree with
  // the switch above, whose default case builds the update.
  return Value::Doc(
      {{"type", Value::String("op")}, {"active", Value::Bool(true)}, {"connectionId", Value::Int32(i)},
       {"client", Value::String(client)}, {"op", Value::String(i % 3 == 2 ? "update" : "command")},
       {"ns", Value::String("shop.orders")}, {"command", command},
       {"planSummary", Value::String(i % 5 == 0 ? "COLLSCAN" : "IXSCAN { status: 1 }")},
       {"secs_running", Value::Int64(i % 10)}, {"microsecs_running", Value::Int64((i % 10) * 1000000 + 17)},
       {"locks", Value::Doc({{"Global", Value::String("r")}, {"Database", Value::String("r")},
                             {"Collection", Value::String("r")}})},
       {"waitingForLock", Value::Bool(i % 11 == 0)},
       {"effectiveUsers", Value::Array({Value::Doc({{"user", Value::String("app")}, {"db", Value::String("admin")}})})},
       {"lockStats", Value::Doc({{"Global", Value::Doc({{"acquireCount", Value::Doc({{"r", Value::Int64(2)}})},
                                                        {"timeAcquiringMicros", Value::Doc({{"r", Value::Int64(i)}})}})}})}});
}

// Encodes its two possible replies once, in the constructor, and decodes one of them afresh on
// each call. A timed pass therefore pays for decoding but not for building the operations.
class PreparedRunner : public bp::mongo::CommandRunner {
 public:
  // Every operation type answers `ops` operations with `every_type`, only "command" without.
  explicit PreparedRunner(int ops, bool every_type = false) : every_type_(every_type) {
    Value inprog = Value::Array();
    for (int i = 0; i < ops; ++i) inprog.Push(Operation(i));
    full_ = bp::mongo::EncodeBson(Value::Doc({{"inprog", inprog}, {"ok", Value::Double(1)}}));
    empty_ = bp::mongo::EncodeBson(Value::Doc({{"inprog", Value::Array()}, {"ok", Value::Double(1)}}));
  }
  bp::Error RunCommand(const std::string&, const Value& cmd, Value* result) override {
    auto op = cmd.Find("op");
    // A command without an "op" field gets the empty reply, unless every_type_ is set.
    auto doc = bp::mongo::DecodeBson(every_type_ || (op && op->string_value() == "command") ? full_ : empty_);
    *result = std::move(*doc);
    return {};
  }
  // The database name plays no part in choosing the reply, so "admin" only fills the parameter.
  bp::Error RunCommandDefaultDB(const Value& cmd, Value* result) override { return RunCommand("admin", cmd, result); }

 // BSON size of the full reply, the base for the peak_per_reply ratios below.
 size_t reply_size() const { return full_.size(); }

 private:
  bool every_type_ = false;
  std::string full_, empty_;
};

// A figure of /proc/self/status in bytes ("VmRSS", "VmHWM").
double StatusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The colon makes the key match as a whole name at the line's start. stod skips the blanks
    // before the number and stops at the unit, and the kernel gives kB: "VmRSS:   2048 kB" yields
    // 2097152.
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) * 1024;
  }
  // Reached when the key is absent or the file could not be read.
  return 0;
}

void BM_SurveyTick200Operations(benchmark::State& state) {
  bp::log::SetLevel(bp::log::kWarn);
  PreparedRunner runner(200);
  bp::checkin::Table table;
  auto status = table.StartWithTimeout("getProcesslist");
  bp::survey::SurveyOptions options;
  options.host_id = 1;
  // The prepared operations run for 0 to 9 seconds, so they fall on both sides of this threshold.
  options.long_running_threshold = std::chrono::seconds(5);
  size_t offered = 0;
  // Counts calls over all iterations; the total is divided by the iteration count at the end to
  // give digests per tick.
  bp::survey::DigestOffer offer = [&](const bp::api::Query&) {
    ++offered;
    return 2;
  };
  size_t points = 0;
  for (auto _ : state) {
    // Both queues hold one element, so the tick can be sent before the survey starts and the
    // sample can wait until it returns, all on this thread. They are made anew each pass because
    // ticks is closed below.
    bp::Chan<bp::SysTime> ticks(1);
    bp::Chan<bp::Sample> samples(1);
    ticks.send(bp::SysTime(std::chrono::seconds(1700000000)));
    // With the queue closed after its single tick, the survey runs out of input and returns.
    ticks.close();
    bp::survey::getProcesslistMockable(samples, ticks, offer, nullptr, *status, options, runner);
    points = samples.try_recv().value->GetNumMetrics();
  }
  state.counters["points"] = static_cast<double>(points);
  state.counters["digests_per_tick"] = static_cast<double>(offered) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SurveyTick200Operations)->Unit(benchmark::kMicrosecond);

// One tick of 23 replies of state.range(0) operations each (69,000 in all at 3,000).
void BM_SurveyTickPeakMemory(benchmark::State& state) {
  bp::log::SetLevel(bp::log::kError);
  // With every_type set, each operation type gets the full reply, unlike the timing benchmark,
  // where only "command" does.
  PreparedRunner runner(static_cast<int>(state.range(0)), true);
  bp::checkin::Table table;
  auto status = table.StartWithTimeout("getProcesslist");
  bp::survey::SurveyOptions options;
  options.host_id = 1;
  bp::survey::DigestOffer offer = [](const bp::api::Query&) { return 2; };
  double peak_above = 0, idle = 0;
  for (auto _ : state) {
    bp::Chan<bp::SysTime> ticks(1);
    bp::Chan<bp::Sample> samples(1);
    ticks.send(bp::SysTime(std::chrono::seconds(1700000000)));
    ticks.close();
    // The temporary stream closes at the end of this statement, so the reset has reached the
    // kernel before the idle figure is read.
    std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from here
    // Read after the queues are set up and before the survey, so that only the survey's growth
    // counts as peak.
    idle = StatusBytes("VmRSS");
    bp::survey::getProcesslistMockable(samples, ticks, offer, nullptr, *status, options, runner);
    peak_above = std::max(peak_above, StatusBytes("VmHWM") - idle);
  }
  state.counters["reply_MB"] = static_cast<double>(runner.reply_size()) / 1e6;
  state.counters["peak_above_idle_MB"] = peak_above / 1e6;
  state.counters["peak_per_reply"] = peak_above / static_cast<double>(runner.reply_size());
}
// A single iteration, since memory the allocator keeps from one pass would count as idle in the
// next and shrink the difference.
BENCHMARK(BM_SurveyTickPeakMemory)->Arg(300)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Any reply costs the same: one of about 20 MB (an explain's, say) decoded and read through to
// every value of every operation.
void BM_DecodeBigReplyPeakMemory(benchmark::State& state) {
  PreparedRunner runner(45000);
  // The "op" value matters: this runner was made without every_type, so another type would get the
  // empty reply.
  Value cmd = Value::Doc({{"currentOp", Value::Int32(1)}, {"op", Value::String("command")}});
  double peak_above = 0;
  size_t values = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const double idle = StatusBytes("VmRSS");
    Value reply;
    (void)runner.RunCommandDefaultDB(cmd, &reply);
    std::vector<Value> pending{reply};
    // Reset each pass, so the counter shows one reply's values, not a sum over passes.
    values = 0;
    // Walks with an explicit stack instead of recursion. The reply itself and nested containers
    // count as values too, not just leaves.
    while (!pending.empty()) {
      // Moved out before pop_back, which destroys the element.
      Value v = std::move(pending.back());
      pending.pop_back();
      ++values;
      for (auto& item : v.items()) pending.push_back(std::move(item));
    }
    // VmHWM keeps the highest point since the reset, so memory already released during the walk is
    // still included.
    peak_above = std::max(peak_above, StatusBytes("VmHWM") - idle);
  }
  state.counters["reply_MB"] = static_cast<double>(runner.reply_size()) / 1e6;
  state.counters["values"] = static_cast<double>(values);
  state.counters["peak_above_idle_MB"] = peak_above / 1e6;
  state.counters["peak_per_reply"] = peak_above / static_cast<double>(runner.reply_size());
}
BENCHMARK(BM_DecodeBigReplyPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
