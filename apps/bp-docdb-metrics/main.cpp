// The agent's entry: makes every queue that crosses subsystems, the size tickers and the
// orderly stop, runs the configuration start-up, starts the long-running tasks in their fixed
// order, connects to the database, starts the collectors and then waits for the process to end
// (through the orderly stop, a fatal exit or a panic).
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/config_startup.h"
#include "agent/options.h"
#include "agent/cluster_role.h"
#include "agent/connect_to_db.h"
#include "agent/orderly_stop.h"
#include "agent/service_links.h"
#include "agent/startup_settings.h"
#include "core/chan.h"
#include "core/sample.h"
#include "core/ticker.h"
#include "platform/curl_transport.h"
#include "runtime/aws_parameter_store.h"
#include "runtime/fatal.h"
#include "runtime/log.h"

namespace {

using namespace std::chrono_literals;
using bp::Chan;
using bp::Sample;
using VarsMap = std::map<std::string, std::string>;

// The queues and signals of the entry; made once, never replaced, never destroyed (tasks use
// them up to the process exit).
struct Entry {
  // 2.
  std::shared_ptr<Chan<VarsMap>> vars = std::make_shared<Chan<VarsMap>>(10);
  // 3-5 live in the stop's view: the size tickers, the connection signals, the exit queues
  // with their birth tokens, the explain enable signal and the link's control holder.
  bp::agent::StopTargets stop;
};

void RunEntry(const std::vector<std::string>& args) {
  bp::agent::AgentOptions& o = bp::agent::Options();
  bp::Config& cfg = bp::agent::ProcessConfig();
  Entry* e = new Entry();  // NOLINT: lives until the process ends
  bp::agent::StopTargets& t = e->stop;

  // 3. The size tickers (the size tasks that hold them are not part of this build).
  t.gen_databases_ticker = bp::Ticker::New(5s, 1s);
  t.gen_tables_ticker = bp::Ticker::New(5s, 1s);

  // 6-7.
  bp::agent::StartupLinks links;
  links.cleanup = [&t](const bp::signals::Signal& sig, bp::signals::CleanupState& marker) {
    return bp::agent::ShutdownTasks(t, sig, marker);
  };
  links.report_config = bp::agent::ReportCurrentConfig;
  // Option parsing reads the Parameter Store through the process transport.
  bp::InstallAwsParameterStore(bp::http::DefaultDoer());
  std::shared_ptr<bp::api::Client> client = bp::agent::ConfigInit(cfg, o, args, links);
  bp::agent::StartupSettings& st = bp::agent::Settings();
  t.process_ticker.Set(st.ticker);

  // 8.
  t.in_samples.Set(std::make_shared<Chan<Sample>>(400));
  t.out_samples.Set(std::make_shared<Chan<Sample>>(400));

  // 9. initFeatures: the feature registry and its publisher are not part of this build.

  // 10. Tasks 1 to 10 in their order. A task not in this build is a slot left empty; its exit
  //     token stays in its queue, so the orderly stop does not wait for it.
  //   1 check-in loop, 2 dropped-ticks reporter, 3 API-traffic reporter: not in this build.
  //   4 metrics sender: not in this build (sendToAggrExited keeps its token).
  //   5 event sender, 6 digest queue, 7 high-alert task, 8 fault tracker: not in this build.
  //   9 fault detector: not in this build (detectFaultsExited keeps its token).
  //   10 query link: not in this build.
  // 11. Sample handler or plain sample sender: not in this build (handleSamplesExited keeps
  //     its token).
  // 12. Variables sender: not in this build.

  // 13. The connection call; without a session the stop cancelled it, and the process ends
  //     through the orderly stop.
  bp::agent::ServiceConnectEnv connect_env(client, o.host_id, o);
  bp::agent::Connected conn = bp::agent::connectToDB(t.cancel_connect_to_db, connect_env);
  t.exited_connect_to_db.close();
  bp::Done forever;
  if (!conn.session) forever.wait();

  // 14. An unknown role skips the role report and the host description.
  bp::agent::ClusterRole role = bp::agent::GetClusterRole(*conn.session);
  if (role.Known()) {
    client->Hosts.PutConfig(o.host_id, {{"role", role.value == 1 ? "primary" : "replica"}});
    // The host description update is not part of this build.
  }

  // 15. Variables sampler (task 13) and status sampler (task 14): not in this build.
  // 16. Current-operations sampler (task 15): not in this build.
  // 17. Cloud metrics: not in this build.
  // 18. The explain enable signal goes to the sample handler, which is not in this build.
  // 19. Size tasks: not in this build.

  // 20.
  forever.wait();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  bp::RunCatchingPanic([&] { RunEntry(args); });
  return 0;
}
