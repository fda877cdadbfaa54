/*
 * Checks the one-line report ExamineEnvVars writes about where AWS credentials could come from,
 * using environments passed in as maps. Each case pairs an environment with the exact text
 * expected. The creds-file paths come from two temporary directories, one holding .aws/credentials
 * and one left empty, so the wanted strings are built at run time.
 */
#include "agent/cloud/env_diagnostics.h"

#include <gtest/gtest.h>

#include "peers/temp_dir.h"

namespace bp::cloud {
namespace {

TEST(ExamineEnvVarsTest, NamesTheSourcesAndOnlyPaths) {
  // Nothing is written to `without`, so a HOME or USERPROFILE pointing there gives the "does not
  // exist" wording, while `with` gives "using HOME for".
  bp::testing::TempDir with, without;
  with.Write(".aws/credentials", "[default]\n");
  const std::string creds = with.File(".aws/credentials");
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{}, "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found"},
      {{{"AWS_ACCESS_KEY", "AKIDSECRETVALUE"}, {"AWS_SECRET_KEY", "topsecret"}},
       "AWS_*_KEY set; creds file not found"},
      {{{"AWS_ACCESS_KEY_ID", "AKIDSECRETVALUE"}},
       "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set; creds file not found"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", creds}, {"HOME", with.path()}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; using AWS_SHARED_CREDENTIALS_FILE = " + creds + "; using HOME for " +
           creds},
      {{{"AWS_SHARED_CREDENTIALS_FILE", without.File("nope")}, {"USERPROFILE", without.path()}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; AWS_SHARED_CREDENTIALS_FILE " + without.File("nope") +
           " does not exist; USERPROFILE is " + without.path() + " but " + without.File(".aws/credentials") +
           " does not exist"},
      {{{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}, {"AWS_ROLE_ARN", "arn:x"}, {"HOME", without.path()}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set; HOME is " +
           without.path() + " but " + without.File(".aws/credentials") + " does not exist"},
      // A look-up that fails for another reason than absence counts as present.
      {{{"AWS_SHARED_CREDENTIALS_FILE", creds + "/below-a-file"}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; using AWS_SHARED_CREDENTIALS_FILE = " + creds +
           "/below-a-file; creds file not found"},
  };
  for (const Case& c : cases) {
    std::string got = ExamineEnvVars(aws::MapEnv(c.env));
    EXPECT_EQ(got, c.want);
    // The key values may not appear in the report, only variable names and paths. These searches
    // still fail if a wanted text is edited to include one of the values.
    EXPECT_EQ(got.find("topsecret"), std::string::npos);
    EXPECT_EQ(got.find("AKIDSECRETVALUE"), std::string::npos);
  }
}

}  // namespace
}  // namespace bp::cloud
