#include "core/task.h"
#include "agent/entry/orderly_stop.h"

#include <string>
#include <thread>
#include <vector>

namespace bp::entry {

namespace {

// Returns on the first value received or once the signal is closed.
void AwaitExit(const std::shared_ptr<Chan<int>>& exited) {
  if (exited) exited->recv();
}

// Names the holders the tickers' finish signals are still waiting for.
std::string TickerMarker(const std::vector<std::shared_ptr<Ticker>>& tickers) {
  std::string names;
  for (const auto& tk : tickers) {
    if (!tk) continue;
    for (const std::string& n : tk->SubscriptionNames()) names += (names.empty() ? "" : ", ") + n;
  }
  if (names.empty()) return kTickerMarker;
  return std::string(kTickerMarker) + " (still subscribed: " + names + ")";
}

}  // namespace

bool ShutdownTasks(StopTargets& t, const process::Signal&, process::CleanupState& marker) {
  t.stopping.close();
  // Nothing more is worth waiting for from the service; a reply pending now would otherwise
  // hold its task (and so the ticker's finish) for up to the client's time-out. The last sample
  // upload, the events still pending and the shutdown event still go, within the stop's limit.
  if (t.cancel_requests) t.cancel_requests(std::chrono::steady_clock::now() + process::kGracefulExitLimit);

  // The query link stops on its own task, so a link slow to let go does not hold up the
  // tickers; its end is awaited once the metrics sender has ended.
  auto connection_severed = std::make_shared<Done>();
  StartTask("closeLink", [link = t.capture_agent_link_closer.Get(), connection_severed] {
    if (link) {
      link->exit_request.close();
      link->exit_completed.wait();
    }
    connection_severed->close();
  }).detach();

  // Every ticked task leaves its loop once its subscription queue is closed.
  std::shared_ptr<Ticker> ticker = t.process_ticker.Get();
  marker.SetPrinter([tickers = std::vector{t.gen_databases_ticker, t.gen_tables_ticker, ticker}] {
    return TickerMarker(tickers);
  });
  if (ticker) ticker->Stop();
  if (t.gen_databases_ticker) t.gen_databases_ticker->Stop();
  if (t.gen_tables_ticker) t.gen_tables_ticker->Stop();
  // Their readers end with their ticks; a writer still blocked on them must not outlive that.
  if (t.close_report_queues) t.close_report_queues();

  // A connection loop still waiting returns without a session.
  t.cancel_connect_to_db.close();

  // Each finish signal closes once the last holder of that ticker has unsubscribed.
  if (t.gen_databases_ticker) t.gen_databases_ticker->FinishCh().wait();
  if (t.gen_tables_ticker) t.gen_tables_ticker->FinishCh().wait();
  if (ticker) ticker->FinishCh().wait();

  // The status sampler has ended: the fault detector drains what is left and ends.
  if (auto in = t.in_samples.Get()) in->close();
  AwaitExit(t.detect_faults_exited);

  // Every writer of the metric samples has ended, except a late explain, whose send on the
  // closed queue is dropped. Digests still pending are not sent: their sender ended with its
  // ticks.
  if (auto out = t.out_samples.Get()) out->close();
  if (auto close_digests = t.close_digest_queue.Get()) close_digests();

  // The metrics sender has written its last sample.
  marker.Set("sendToAggrExited");
  AwaitExit(t.send_to_aggr_exited);

  // No query-link reader writes query samples any more.
  marker.Set("connectionSevered");
  connection_severed->wait();

  if (auto close_samples = t.close_query_samples.Get()) close_samples();
  t.explain_en_ch.close();

  // The sample handler (with its explainer) or the plain sample sender has ended.
  marker.Set("handleSamples");
  AwaitExit(t.handle_samples_exited);

  // The entry closes it when the connection call returns.
  marker.Set("exitedConnectToDB");
  t.exited_connect_to_db.wait();
  return true;
}

}  // namespace bp::entry
