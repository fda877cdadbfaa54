#include "agent/connection/connect_reports.h"

#include <exception>
#include <memory>

namespace bp::connection {

ConnectReports ConnectReportsFor(checkin::Table& tasks, features::Feature db_connection, uint64_t host_id) {
  auto state = std::make_shared<std::shared_ptr<checkin::State>>();
  ConnectReports r;
  r.task_status = [&tasks, state](const std::string& status) {
    if (status == checkin::kStarted) {
      *state = tasks.StartWithTimeout("connectToDB");
    } else if (!*state) {
      return;
    } else if (status == checkin::kOK) {
      (*state)->Ok();
    } else {
      (*state)->Unfinished("");
    }
  };
  r.exit_task = [state] {
    if (!*state) return;
    // Left by an exception (a panic, or a fatal exit caught in a test): the table shows the
    // error before the exit.
    if (std::uncaught_exceptions() > 0)
      (*state)->ExitPanicking();
    else
      (*state)->Exit();
    state->reset();
  };
  r.feature = [db_connection](int st, int severity, const std::string& text) {
    db_connection.SetStateExtra(static_cast<features::ServiceState>(st),
                                static_cast<features::ServiceStateSeverity>(severity), text);
  };
  r.check_in = [&tasks, host_id] { tasks.Send(host_id); };
  return r;
}

}  // namespace bp::connection
