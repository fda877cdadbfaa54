#include <string>
#include <vector>

#include "agent/config_startup.h"
#include "agent/options.h"
#include "platform/curl_transport.h"
#include "runtime/aws_parameter_store.h"
#include "runtime/fatal.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  bp::RunCatchingPanic([&] {
    // Option parsing reads the Parameter Store through the process transport.
    bp::InstallAwsParameterStore(bp::http::DefaultDoer());
    bp::agent::ConfigInit(bp::agent::ProcessConfig(), bp::agent::Options(), args);
  });
  return 0;
}
