/*
 * Posts events to the service from one loop that waits on the event queue and the tick channel
 * together. OnEvent posts ordinary types immediately and parks rate-limited ones in pending_,
 * where OnTick later sends or drops them. When the ticks end, Flush posts what is still parked and
 * done is closed last, so a waiter on done knows that no further post follows.
 */
#include "service/reports/events/event_reporter.h"

#include <mutex>
#include <utility>

#include "core/text/outside_text.h"
#include "platform/http/curl_transport.h"
#include "runtime/log/log.h"

namespace bp::events {

namespace {

std::mutex g_types_mu;
// Allocated once and never freed, so the set stays usable during static destruction. Callers hold
// g_types_mu while they use the reference.
std::set<std::string>& Types() {
  static auto* types = new std::set<std::string>();
  return *types;
}

}  // namespace

CreateFunc CreateVia(std::shared_ptr<api::Client> client) {
  return [client](api::Event& event) { return client->Events.Create(event); };
}

bool SendEvent(Chan<api::Event>* queue, const api::Event& event) {
  if (queue == nullptr) return false;
  if (queue->try_send(event) == SendStatus::kOk) return true;
  log::Debugln("Unable to send event - events channel full.");
  return false;
}

void AddRateLimitedType(const std::string& type) {
  std::lock_guard lk(g_types_mu);
  Types().insert(type);
}

std::set<std::string> RateLimitedTypes() {
  std::lock_guard lk(g_types_mu);
  return Types();
}

bool Reporter::post(api::Event& event) {
  api::Reply r = create_(event);
  if (r.err) {
    log::Warnln("error sending event to API:", text::ForLog(r.err));
    return false;
  }
  log::Printf("created event %s/%d (%s)", event.UUID, event.Start, event.Type);
  return true;
}

void Reporter::OnEvent(api::Event event) {
  if (rate_limited_.contains(event.Type)) {
    // A newer event overwrites the parked one. The map key is read before the assignment moves the
    // event's contents away.
    pending_[event.Type].event = std::move(event);
    return;
  }
  post(event);
}

void Reporter::OnTick(SysTime t) {
  for (auto& [type, p] : pending_) {
    if (!p.event) continue;
    // The comparison is strict: with a 60 s period and a report at 100, a tick at 160 drops the
    // event and one at 161 posts it. A type never reported is due at once.
    if (!p.last_report || t - *p.last_report > resend_period_) {
      post(*p.event);
      p.last_report = t;  // a failed report counts too: no retry storm against a failing service
    }
    p.event.reset();
  }
}

void Reporter::Flush() {
  for (auto& [type, p] : pending_) {
    if (!p.event) continue;
    post(*p.event);
    p.event.reset();
  }
}

void ReportEvents(const CreateFunc& create, Chan<api::Event>& queue, Chan<SysTime>& ticks, Duration resend_period,
                  Done* done) {
  Reporter reporter(create, resend_period, RateLimitedTypes());
  bool queue_open = true;
  for (;;) {
    std::optional<api::Event> event;
    std::optional<SysTime> tick;
    int which;
    if (queue_open) {
      which = Select({RecvCase(queue, event), RecvCase(ticks, tick)});
    } else {
      // A closed queue would be picked again and again by Select, so from here on only the ticks
      // are awaited.
      tick = ticks.recv();
      which = 1;
    }
    if (which == 0) {
      if (event) {
        reporter.OnEvent(std::move(*event));
      } else {
        queue_open = false;
      }
      continue;
    }
    if (!tick) break;
    reporter.OnTick(*tick);
  }
  // The ticks end with the stop, which has cancelled the requests in flight by now; the pending
  // events are among the last things it lets go, within its limit.
  {
    http::KeepRequestsThroughCancel keep;
    reporter.Flush();
  }
  if (done != nullptr) done->close();
}

}  // namespace bp::events
