#include "runtime/process/ewma.h"

#include <gtest/gtest.h>

namespace bp::process {
namespace {

TEST(Ewma, SimpleKnownValues) {
  SimpleEWMA e;
  EXPECT_EQ(e.Value(), 0);
  e.Add(10);
  EXPECT_EQ(e.Value(), 10);
  e.Add(41);
  EXPECT_DOUBLE_EQ(e.Value(), 12);
  e.Set(3);
  EXPECT_EQ(e.Value(), 3);
}

TEST(Ewma, VariableWarmsUpOnTheMeanOfTenValues) {
  VariableEWMA e(0.5);
  for (int i = 0; i < 10; ++i) {
    e.Add(1);
    EXPECT_EQ(e.Value(), 0);
  }
  e.Add(3);
  EXPECT_DOUBLE_EQ(e.Value(), 2);
  e.Add(4);
  EXPECT_DOUBLE_EQ(e.Value(), 3);

  VariableEWMA set(0.5);
  set.Set(7);
  EXPECT_EQ(set.Value(), 7);
  set.Add(1);
  EXPECT_DOUBLE_EQ(set.Value(), 4);
}

TEST(Ewma, NewMovingAveragePicksTheKindByAge) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage().get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  auto v = NewMovingAverage(5);  // decay 2/6
  ASSERT_NE(dynamic_cast<VariableEWMA*>(v.get()), nullptr);
  v->Set(0);
  v->Add(3);
  EXPECT_DOUBLE_EQ(v->Value(), 1);
}

}  // namespace
}  // namespace bp::process
