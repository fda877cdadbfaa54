#include "runtime/options/path_part.h"

#include <gtest/gtest.h>

namespace bp::options {
namespace {

TEST(ReplacePathPart, Cases) {
  struct Case {
    const char* path;
    const char* part;
    const char* replacement;
    const char* want;
  };
  const Case cases[] = {
      {"{RUNDIR}/bp-aggregator/ipc.gob", "{RUNDIR}", "/var/run/brindlepath",
       "/var/run/brindlepath/bp-aggregator/ipc.gob"},
      {"127.0.0.1:8034", "{RUNDIR}", "/var/run/brindlepath", "127.0.0.1:8034"},
      {"{RUNDIR}/x", "{RUNDIR}", "/run/", "/run/x"},           // no doubled "/"
      {"{RUNDIR}/{RUNDIR}", "{RUNDIR}", "/r", "/r/{RUNDIR}"},  // only the first
      {"a/{RUNDIR}/b/../c/./d/", "{RUNDIR}", "x", "a/x/c/d"},
      {"{RUNDIR}", "{RUNDIR}", "", ""},
      {"{RUNDIR}/x", "", "/r", "{RUNDIR}/x"},
      {"/{RUNDIR}/../../x", "{RUNDIR}", "r", "/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(options::ReplacePathPart(c.path, c.part, c.replacement), c.want) << c.path;
  EXPECT_EQ(options::ReplacePathPartSlice({"{RUNDIR}/a", "udp://h:1"}, "{RUNDIR}", "/run"),
            (std::vector<std::string>{"/run/a", "udp://h:1"}));
}

}  // namespace
}  // namespace bp::options
