#include "agent/cloud/cw_metric_name.h"

#include <gtest/gtest.h>

namespace bp::cloud {
namespace {

TEST(CwToBPMetricNameTest, Conversions) {
  struct Case {
    const char* prefix;
    const char* ns;
    const char* name;
    const char* want;
  } cases[] = {
      {"aws", "AWS/DocDB", "CPUUtilization", "aws.aws_doc_db.cpu_utilization"},
      {"", "", "VolumeReadIOPs", "volume_read_iops"},
      {"", "", "DBInstanceReplicaLag", "db_instance_replica_lag"},
      {"", "", "avgQueueLen", "avg_queue_len"},
      {"aws.aws_rds_os.diskio", "", "readIOsPS", "aws.aws_rds_os.diskio.read_iosps"},
      {"aws.aws_rds_os.diskio", "", "writeIOsPS", "aws.aws_rds_os.diskio.write_iosps"},
      {"aws", "", "x-y", "aws.x_y"},
      {"aws", "", "x-", "aws.x"},
      {"aws", "", "x--__y", "aws.x_y"},
      {"aws", "", "-x", "aws.x"},
      {"aws", "", "--", "aws."},  // a part of separators only leaves the dot
      {"aws", "", "FreeableMemory", "aws.freeable_memory"},
      {"aws", "", "DatabaseConnectionsMax", "aws.database_connections_max"},
      {"aws", "", "Swap2Usage", "aws.swap2usage"},  // a digit ends no word
      {"aws", "", "IOsPSx", "aws.i_os_p_sx"},  // "IOsPS" is one word only at the end of a part
      {"aws", "", "caf\xc3\xa9" "Bytes", "aws.caf_bytes"},  // non-ASCII bytes are separators
      {"", "", "", ""},
      {"aws", "", "", "aws."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CwToBPMetricName(c.prefix, c.ns, c.name), c.want);
  }
}

}  // namespace
}  // namespace bp::cloud
