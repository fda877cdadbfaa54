#include "service/api/types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace bp::api {
namespace {

std::shared_ptr<ApiResponse> Status(int code) {
  auto r = std::make_shared<ApiResponse>();
  r->http.status = code;
  return r;
}

TEST(ReplyOf, HoldsTheValueOfASuccessfulCallBesideItsResponse) {
  ReplyOf<std::string> r(Reply{Status(200), Error()}, "v");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value(), "v");
  EXPECT_EQ(std::as_const(r).value(), "v");
  ASSERT_NE(r.response, nullptr);
  EXPECT_EQ(r.response->StatusCode(), 200);
  r.value() += "w";
  EXPECT_EQ(r.value(), "vw");
}

TEST(ReplyOf, ReadingTheValueOfAnErrorThrowsWithTheErrorsText) {
  // A failed status comes back beside its response; the value is still not the call's result.
  ReplyOf<std::string> r(Reply{Status(500), Error::New("HTTP Status Code: 500 Internal Server Error")}, "partial");
  const ReplyOf<std::string>& cr = r;
  auto expect_throw = [](auto&& read) {
    try {
      read();
      ADD_FAILURE() << "no throw";
    } catch (const BadResultAccess& e) {
      EXPECT_NE(std::string(e.what()).find("500 Internal Server Error"), std::string::npos) << e.what();
    }
  };
  expect_throw([&] { (void)r.value(); });
  expect_throw([&] { (void)cr.value(); });
  // What the call filled in stays readable for the calls whose contract hands it back.
  EXPECT_EQ(r.value_beside_error(), "partial");
  EXPECT_EQ(r.response->StatusCode(), 500);

  // An error a call sets after the exchange (its own checks of the reply) counts the same.
  ReplyOf<uint64_t> checked(Reply{Status(200), Error()}, 0);
  EXPECT_EQ(checked.value(), 0u);
  checked.err = Error::New("unexpected http status");
  // Before the check a failed call read as a cluster ID of 0, and nothing noticed.
  EXPECT_THROW((void)checked.value(), BadResultAccess);
  EXPECT_THROW((void)ReplyOf<int>(Reply{nullptr, Error::New("boom")}, 7).value(), BadResultAccess);
}

}  // namespace
}  // namespace bp::api
