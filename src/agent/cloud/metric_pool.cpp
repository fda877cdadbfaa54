/*
 * Keeps the last value per metric name with the time of its update; TakeSample copies the fresh
 * entries and drops the expired ones in the same pass under the lock.
 */
#include "agent/cloud/metric_pool.h"

namespace bp::cloud {

MetricPool::MetricPool(uint64_t host_id, Duration timeout, NowFunc now)
    : hostID_(host_id), timeout_(timeout), now_(now ? std::move(now) : NowFunc([] { return bp::Now(); })) {}

Sample MetricPool::TakeSample() {
  const SysTime now = now_();
  const SysTime cutoff = now - timeout_;
  Sample s;
  s.Host = hostID_;
  s.Timestamp = Ts::FromTime(now);
  std::lock_guard lk(mu_);
  for (auto it = metrics_.begin(); it != metrics_.end();) {
    // With a time-out of 60 seconds, an entry exactly 60 seconds old is already removed.
    if (it->second.lastUpdated > cutoff) {
      s.Add(Specimen{it->first, it->second.value, it->second.metricType});
      ++it;
    } else {
      // erase returns the next valid iterator, so this branch must not advance it again.
      it = metrics_.erase(it);
    }
  }
  return s;
}

void MetricPool::Update(const std::string& name, char type, double value) {
  const SysTime now = now_();
  std::lock_guard lk(mu_);
  MetricData& d = metrics_[name];
  d.metricType = type;
  d.value = value;
  d.lastUpdated = now;
}

}  // namespace bp::cloud
