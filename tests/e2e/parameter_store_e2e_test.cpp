// The Parameter Store option source seen from outside: the real binary against the fake AWS
// endpoint, every request signed and checked by the fake.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/run_binary.h"
#include "platform/aws/fake_aws_fixture.h"

namespace bp::e2e {
namespace {

using aws::testing::FakeAws;
using bp::testing::TempDir;

const char* kAkid = "AKIDEXAMPLE";
const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

nlohmann::json Param(const std::string& name, const std::string& value) {
  return {{"Name", name}, {"Value", value}, {"Type", "SecureString"}};
}

class ParameterStoreE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"/etc/brindlepath/bp-docdb-metrics.conf", "/etc/brindlepath/global.conf"}) {
      if (std::filesystem::exists(f)) GTEST_SKIP() << f << " exists on this machine";
    }
  }
  std::vector<std::string> Env(const FakeAws& fake) const {
    return {"HOME=" + dir_.path(),
            "AWS_SHARED_CREDENTIALS_FILE=" + dir_.File("credentials"),
            "AWS_CONFIG_FILE=" + dir_.File("config"),
            "AWS_EC2_METADATA_DISABLED=true",
            std::string("AWS_ACCESS_KEY_ID=") + kAkid,
            std::string("AWS_SECRET_ACCESS_KEY=") + kSecret,
            "AWS_REGION=us-east-1",
            "AWS_ENDPOINT_URL=" + fake.url()};
  }
  TempDir dir_;
};

TEST_F(ParameterStoreE2E, OptionsComeFromSignedParameterStoreReads) {
  nlohmann::json scenario = {
      {"keys", {{kAkid, kSecret}}},
      {"ssm",
       {{"/x/docdb/", {{Param("/x/docdb/host-id", "42")}, {Param("/x/docdb/api-token", "decrypted-token")}}},
        {"/y/", {{Param("/y/api-token", "ignored"), Param("/y/log-level", "0")}}}}},
  };
  FakeAws fake(scenario);
  // The second prefix names the same option as the first: the first wins. Log level 0 from the
  // second one keeps the run quiet.
  // The agent runs on after a successful start-up; an unusable proxy ends it with its own
  // status 4 at the first step after the required options, which shows they were all read.
  RunResult r = RunBinary({"--parameter-store-prefix=/x/docdb,/y", "-proxy-uri=gopher://proxy.test:70"}, Env(fake));
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.err.find("decrypted-token"), std::string::npos);
  auto recs = fake.Records();
  ASSERT_EQ(recs.size(), 3u);
  for (const auto& rec : recs) EXPECT_TRUE(rec["signed_ok"].get<bool>()) << rec.dump();

  // Without the token in the store the required-token check ends the run with status 3.
  nlohmann::json no_token = {{"keys", {{kAkid, kSecret}}}, {"ssm", {{"/x/docdb/", {{Param("/x/docdb/host-id", "42")}}}}}};
  FakeAws fake2(no_token);
  r = RunBinary({"--parameter-store-prefix=/x/docdb/"}, Env(fake2));
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("api-token flag required."), std::string::npos) << r.err;
}

TEST_F(ParameterStoreE2E, AFailingRequestEndsTheStartUpWithStatusOne) {
  nlohmann::json scenario = {
      {"keys", {{kAkid, kSecret}}},
      {"ssm_error", {{"status", 400}, {"type", "AccessDeniedException"}, {"message", "not allowed"}}},
  };
  FakeAws fake(scenario);
  RunResult r = RunBinary({"--parameter-store-prefix=/x/docdb", "-host-id=1", "-api-token=t"}, Env(fake));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[FATAL]"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("AccessDeniedException: not allowed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace bp::e2e
