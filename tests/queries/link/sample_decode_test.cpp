// The capture agent's records, as Go writes them (tests/testdata/gob), read into QuerySample.
#include "queries/link/sample_decode.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace bp::link {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(BP_TESTDATA_DIR) + "/gob/" + name + ".bin", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in) ADD_FAILURE() << "missing fixture " << name;
  return ss.str();
}

std::vector<api::QuerySample> DecodeAll(const std::string& bytes, std::string* end) {
  gob::Decoder dec(gob::BytesReader(bytes));
  std::vector<api::QuerySample> out;
  for (;;) {
    api::QuerySample s;
    Error err = DecodeSample(dec, s);
    if (err) {
      *end = err.message();
      return out;
    }
    out.push_back(std::move(s));
  }
}

TEST(SampleDecode, EveryFieldReachesTheSample) {
  std::string end;
  std::vector<api::QuerySample> got = DecodeAll(Fixture("all-kinds"), &end);
  EXPECT_EQ(end, "EOF");
  ASSERT_EQ(got.size(), 3u);

  api::QuerySample want;
  want.Query = ~uint64_t{0};
  want.Database = "db";
  want.User = "alice";
  want.Origin = "10.0.0.5:5123";
  want.ApplicationName = "app";
  want.Host = uint64_t{1} << 40;
  want.Ts = ~uint32_t{0};
  want.Latency = -2.5e-7;
  want.Text = std::string("find\0\xff", 6);
  want.Truncated = true;
  want.SampleError = "boom";
  want.SampleWarnings = 7;
  want.Plan = "{\"stage\":\"IXSCAN\"}";  // the plan text, kept as a JSON string
  want.FailedRules = std::vector<api::RuleResult>{{"r1", "first"}, {"r2", ""}};
  want.ExplainError = api::ExplainError{INT64_MAX, "Big", "long"};
  want.ConnectionId = "conn42";
  want.Internal = {{"collection", "orders"}};
  want.TextEmptyReason = "capture";
  EXPECT_EQ(got[0], want);

  EXPECT_EQ(got[1], api::QuerySample{});  // zero values are not sent and leave the sample empty
  api::QuerySample made;
  made.Query = 5;
  made.ExplainError = api::ExplainError{};
  EXPECT_EQ(got[2], made);  // a zero explain error behind a pointer is made; an empty rule list is not sent
  EXPECT_FALSE(got[2].FailedRules.has_value());
}

TEST(SampleDecode, PlanIsTextOnlyWhenItArrivesAsText) {
  std::string end;
  std::vector<api::QuerySample> basic = DecodeAll(Fixture("basic"), &end);
  ASSERT_EQ(basic.size(), 2u);
  EXPECT_TRUE(basic[0].Plan.is_null());
  EXPECT_EQ(basic[1].Plan, "plan-text");
  EXPECT_TRUE(basic[1].CanExplain());

  std::vector<api::QuerySample> unknown = DecodeAll(Fixture("unknown"), &end);
  EXPECT_EQ(end, "EOF");
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_TRUE(unknown[0].Plan.is_null());  // a struct plan is passed over
  EXPECT_EQ(unknown[1].Plan, "text-plan");
}

// The source of one link connection reads what the capture agent wrote until it closes: at a
// record boundary the stream ends with "EOF", inside a record with an error of its own.
TEST(SampleDecode, TheSourceOfALinkConnectionEndsWhereThePeerClosed) {
  const std::string stream = Fixture("all-kinds");
  ASSERT_GT(stream.size(), 1u);
  const struct {
    std::string written;
    size_t samples;
    bool clean_end;
  } cases[] = {{stream, 3, true}, {stream.substr(0, stream.size() - 1), 2, false}};
  for (const auto& c : cases) {
    static std::atomic<int> n{0};
    const std::string name =
        "\\\\.\\pipe\\bp_test_decode_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
    auto listener = net::LocalListener::Listen(name);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    auto client = net::DialLocal(name);
    ASSERT_TRUE(client.ok()) << client.error().message();
    auto server = (*listener)->Accept();
    ASSERT_TRUE(server.ok()) << server.error().message();
    // The fixture fits the socket's buffer, so it is written before anyone reads.
    ASSERT_TRUE((*client)->Write(c.written).ok());
    (void)(*client)->Close();

    SampleSource next = GobSampleSource(std::shared_ptr<net::LocalConn>(std::move(*server)));
    size_t got = 0;
    Result<api::QuerySample> r = next();
    for (; r.ok() && got < 10; r = next()) ++got;
    EXPECT_EQ(got, c.samples);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message() == "EOF", c.clean_end) << r.error().message();
  }
}

}  // namespace
}  // namespace bp::link
