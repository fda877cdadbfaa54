/*
 * Checks the flag that holds two delimiter characters: how it pads, replaces and refuses values.
 */
#include "queries/digest/delimiters_flag.h"

#include <gtest/gtest.h>

namespace bp::digest {
namespace {

TEST(DelimitersFlag, PadsToTwoAndRefusesMore) {
  delimitersFlag d;
  EXPECT_EQ(d.String(), "= ");
  EXPECT_FALSE(d.Set(":"));
  EXPECT_EQ(d.String(), ": ");
  EXPECT_FALSE(d.Set(""));
  EXPECT_EQ(d.String(), "  ");
  EXPECT_FALSE(d.Set(":;"));
  EXPECT_EQ(d.String(), ":;");
  EXPECT_EQ(d.Set("=;,").message(), "too many delimiters provided");
  // A refused value leaves the earlier one in place.
  EXPECT_EQ(d.String(), ":;");
}

}  // namespace
}  // namespace bp::digest
