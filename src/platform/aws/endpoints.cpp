/*
 * Finds the region and base URL for an AWS call from the environment, falling back to the shared
 * config file for the region only. Lookups run from most to least specific and stop at the first
 * non-empty value, so a variable set to an empty string counts as unset.
 */
#include "platform/aws/endpoints.h"

#include "platform/aws/shared_config.h"

namespace bp::aws {

// Query-protocol services carry an api_version, JSON ones a target_prefix; the field left empty
// belongs to the protocol not used.
const Service kRds{"rds", "rds", "RDS", "2014-10-31", ""};
const Service kCloudWatch{"monitoring", "monitoring", "CLOUDWATCH", "2010-08-01", ""};
const Service kCloudWatchLogs{"logs", "logs", "CLOUDWATCH_LOGS", "", "Logs_20140328"};
const Service kSts{"sts", "sts", "STS", "2011-06-15", ""};
const Service kSsm{"ssm", "ssm", "SSM", "", "AmazonSSM"};

std::string ResolveRegion(const Env& env, const std::string& known_region) {
  if (!known_region.empty()) return known_region;
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    std::string v = Getenv(env, name);
    if (!v.empty()) return v;
  }
  return LoadProfile(SharedFilePaths(env)).Get("region");
}

namespace {
// Client::Send appends its own "/", so one left here would double it.
std::string StripSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

std::string ResolveEndpoint(const Service& service, const std::string& region, const Env& env) {
  std::string v = Getenv(env, "AWS_ENDPOINT_URL_" + service.env_suffix);
  if (v.empty()) v = Getenv(env, "AWS_ENDPOINT_URL");
  if (!v.empty()) return StripSlash(v);
  if (region.empty()) return "https://" + service.endpoint_prefix + ".amazonaws.com";
  std::string suffix = region.rfind("cn-", 0) == 0 ? ".amazonaws.com.cn" : ".amazonaws.com";
  return "https://" + service.endpoint_prefix + "." + region + suffix;
}

std::string MetadataEndpoint(const Env& env) {
  std::string v = Getenv(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (v.empty()) v = "http://169.254.169.254";
  return StripSlash(v);
}

}  // namespace bp::aws
