#pragma once
// Which AWS services the agent calls, where their endpoints are, and which region applies.
// Pure functions of the environment and the shared config file; thread-safe.
#include <string>

#include "platform/aws/environment.h"

namespace bp::aws {

struct Service {
  std::string signing_name;     // the scope's service name
  std::string endpoint_prefix;  // https://<prefix>.<region>.amazonaws.com
  std::string env_suffix;       // AWS_ENDPOINT_URL_<suffix>
  std::string api_version;      // for the query protocol
  std::string target_prefix;    // for JSON 1.1 ("AmazonSSM")
};

extern const Service kRds;
extern const Service kCloudWatch;
extern const Service kCloudWatchLogs;
extern const Service kSts;
extern const Service kSsm;

// The host's known region, else AWS_REGION, AWS_DEFAULT_REGION, then the profile's "region";
// empty when none is found.
std::string ResolveRegion(const Env& env, const std::string& known_region);

// AWS_ENDPOINT_URL_<service>, else AWS_ENDPOINT_URL, else the public endpoint of the region
// (sts without a region: the global endpoint). A trailing "/" is dropped.
std::string ResolveEndpoint(const Service& service, const std::string& region, const Env& env);

// AWS_EC2_METADATA_SERVICE_ENDPOINT, else the link-local instance metadata address.
std::string MetadataEndpoint(const Env& env);

}  // namespace bp::aws
