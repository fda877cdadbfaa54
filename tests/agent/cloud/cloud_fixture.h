#pragma once
// The cloud tests' world: the fake AWS peer reached through the endpoint override, fixed keys,
// a temporary HOME, no instance metadata, a hosts-file resolver, and the cloud settings over
// them with their own state and task table.
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/cloud/cloudwatch_metrics.h"
#include "peers/temp_dir.h"
#include "platform/aws/fake_aws_fixture.h"
#include "platform/dns/resolver.h"

namespace bp::cloud::testing {

inline const char* kAkid = "AKIDEXAMPLE";
inline const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

inline nlohmann::json Metric(const std::string& name, const std::string& dim, const std::string& value) {
  return {{"Namespace", "AWS/DocDB"}, {"MetricName", name}, {"Dimensions", {{{"Name", dim}, {"Value", value}}}}};
}

class CloudWorld {
 public:
  // `cloud` is the fake's "cloud" scenario; hosts the resolver's lines.
  explicit CloudWorld(const nlohmann::json& cloud, const std::string& hosts = "")
      : fake_(nlohmann::json{{"keys", {{kAkid, kSecret}}}, {"cloud", cloud}}),
        resolver_(dir_.Write("hosts", hosts)) {
    env_ = {{"HOME", dir_.path()},
            {"AWS_SHARED_CREDENTIALS_FILE", dir_.File("credentials")},
            {"AWS_CONFIG_FILE", dir_.File("config")},
            {"AWS_EC2_METADATA_DISABLED", "true"},
            {"AWS_ACCESS_KEY_ID", kAkid},
            {"AWS_SECRET_ACCESS_KEY", kSecret},
            {"AWS_ENDPOINT_URL", fake_.url()}};
  }

  std::map<std::string, std::string>& env() { return env_; }

  CloudSettings Settings(const std::string& enable = "auto") {
    CloudSettings s;
    s.enable = enable;
    s.host_id = 17;
    s.env = aws::MapEnv(env_);
    s.doer = aws::testing::LoopbackDoer();
    s.resolver = &resolver_;
    s.table = &table_;
    s.state = &state_;
    return s;
  }
  aws::Session Session(const std::string& region = "us-east-1") {
    aws::SessionOptions o;
    o.known_region = region;
    o.env = aws::MapEnv(env_);
    o.doer = aws::testing::LoopbackDoer();
    auto s = aws::NewSession(std::move(o));
    if (!s.ok()) throw std::runtime_error(s.error().message());
    return *s;
  }

  // Requests of one operation (the form's Action or the JSON target).
  std::vector<nlohmann::json> Requests(const std::string& op) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : fake_.Records()) {
      bool match = (r.contains("form") && r["form"].value("Action", "") == op) ||
                   r["headers"].value("x-amz-target", "") == op;
      if (match) out.push_back(r);
    }
    return out;
  }
  std::vector<nlohmann::json> AllRequests() const { return fake_.Records(); }

  checkin::Table& table() { return table_; }
  CloudState& state() { return state_; }
  const dns::Resolver& resolver() const { return resolver_; }

 private:
  bp::testing::TempDir dir_;
  aws::testing::FakeAws fake_;
  dns::HostsFileResolver resolver_;
  std::map<std::string, std::string> env_;
  checkin::Table table_;
  CloudState state_;
};

}  // namespace bp::cloud::testing
