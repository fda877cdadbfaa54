#pragma once
// Where the connection loop's reports go in the running agent: the task "connectToDB" in the
// task status table, the feature "DB Connection", and the one check-in after the first success.
// The returned reports are used on the entry's task only (the check-in runs on a task of its
// own, started by the environment).
#include <cstdint>

#include "agent/connection/connect_env.h"
#include "service/reports/checkin/checkin.h"
#include "service/reports/features/features.h"

namespace bp::connection {

ConnectReports ConnectReportsFor(checkin::Table& tasks, features::Feature db_connection, uint64_t host_id);

}  // namespace bp::connection
