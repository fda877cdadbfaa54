// Cost of signing one AWS call: a Parameter Store page request with temporary keys.
#include <benchmark/benchmark.h>

#include "platform/aws/sigv4.h"

namespace {

void BM_SignParameterStoreRequest(benchmark::State& state) {
  // The third field is a 400-character session token, which gives the signer a long value to
  // handle, as temporary keys do.
  const bp::aws::SigningKeys keys{"ASIAEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::string(400, 't')};
  const bp::SysTime t = bp::SysClock::from_time_t(1440938160);
  for (auto _ : state) {
    // The request is built anew each time, so that every signing starts from the same two headers;
    // building it is part of the measured time.
    bp::http::Request req;
    req.method = "POST";
    req.url = "https://ssm.eu-west-1.amazonaws.com/";
    req.headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}};
    req.body = R"({"Path":"/x/docdb/","Recursive":false,"WithDecryption":true})";
    bp::aws::SignHttpRequest(req, keys, "eu-west-1", "ssm", t);
    benchmark::DoNotOptimize(req.headers.back().second.data());
  }
}
BENCHMARK(BM_SignParameterStoreRequest);

}  // namespace
