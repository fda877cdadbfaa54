#include "queries/sketch/probabilistic_sets.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace bp::sketch {
namespace {

using Sizes = std::array<uint64_t, kTables>;

TEST(SketchSizes, SevenPrimesFromTenSeventhsOfTheSize) {
  struct Case {
    uint64_t n;
    Sizes want;
  };
  const Case cases[] = {
      {7500, {10723, 10729, 10733, 10739, 10753, 10771, 10781}},
      {2000, {2861, 2879, 2887, 2897, 2903, 2909, 2917}},
      {0, {2, 3, 5, 7, 11, 13, 17}},
      {1, {2, 3, 5, 7, 11, 13, 17}},  // ceil(10/7) = 2
  };
  for (const auto& c : cases) {
    auto s = SetSketch::New(c.n);
    ASSERT_TRUE(s.ok()) << c.n;
    EXPECT_EQ((*s)->sizes(), c.want) << c.n;
  }
  auto top = LastSeenSketch::New(1048588);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ((*top)->sizes().front(), 1497983u);
  EXPECT_EQ((*top)->sizes().back(), 1498097u);
  for (uint64_t refused : {uint64_t{1048589}, uint64_t{1} << 40}) {
    auto s = SetSketch::New(refused);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "NewSketch unsupported size");
    EXPECT_FALSE(LastSeenSketch::New(refused).ok());
  }
}

TEST(SketchSizes, PrimeTableMatchesTrialDivision) {
  auto is_prime = [](uint64_t n) {
    if (n < 2) return false;
    for (uint64_t d = 2; d * d <= n; ++d)
      if (n % d == 0) return false;
    return true;
  };
  // Around the start, a stretch in the middle and the very end of the table.
  for (uint64_t start : {uint64_t{0}, uint64_t{2}, uint64_t{3}, uint64_t{9}, uint64_t{700001}, uint64_t{1497900}}) {
    std::vector<uint64_t> want;
    for (uint64_t n = start; n < 1498112 && want.size() < 40; ++n)
      if (is_prime(n)) want.push_back(n);
    EXPECT_EQ(GetPrimesFrom(start, 40), want) << start;
  }
  EXPECT_EQ(GetPrimesFrom(1498098, 5), std::vector<uint64_t>{});
  EXPECT_EQ(GetPrimesFrom(5, 0), std::vector<uint64_t>{});
  EXPECT_EQ(GetPrimesFrom(1, 3), (std::vector<uint64_t>{2, 3, 5}));
}

TEST(SketchSizes, MaxSampleSlotsValidation) {
  EXPECT_FALSE(ValidateMaxSampleSlots(7500));
  EXPECT_FALSE(ValidateMaxSampleSlots(0));
  EXPECT_FALSE(ValidateMaxSampleSlots(kMaxSketchSize));
  for (int64_t bad : {kMaxSketchSize + 1, int64_t{-1}}) {
    Error e = ValidateMaxSampleSlots(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_NE(e.message().find("max-sample-slots " + std::to_string(bad)), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("1048588"), std::string::npos) << e.message();
  }
}

TEST(SetSketch, FingerprintsAndAnswers) {
  EXPECT_EQ(SetSketch::Fingerprint(0), 0x89A50209u);
  EXPECT_EQ(SetSketch::Fingerprint(0x89A50209u), 0x89A50209u);
  EXPECT_EQ(SetSketch::Fingerprint(5), 5u);
  EXPECT_EQ(SetSketch::Fingerprint(uint64_t{5} << 32), 5u);

  auto s = std::move(*SetSketch::New(7500));
  for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{0xdeadbeefcafe}}) EXPECT_EQ(s->Lookup(k), kAbsent);
  EXPECT_EQ(s->Update(42), kAbsent);
  EXPECT_EQ(s->Update(42), kPresent);
  EXPECT_EQ(s->Lookup(42), kPresent);
  // 0 and 0x89A50209 share a fingerprint; 0x89A50209 lands on other slots than 0 in most
  // tables, so only the tables where both map to slot 0 agree: a fresh key is still absent.
  EXPECT_EQ(s->Lookup(0), kAbsent);
}

TEST(SetSketch, OverwrittenAndCollidingKeys) {
  auto s = std::move(*SetSketch::New(0));  // tables of 2, 3, 5, 7, 11, 13, 17 slots
  // Keys that differ by a multiple of the product of the sizes share every slot.
  const uint64_t m = 2ull * 3 * 5 * 7 * 11 * 13 * 17;
  EXPECT_EQ(s->Update(5), kAbsent);
  EXPECT_EQ(s->Update(5 + m), kNotKnown);  // all seven slots held another fingerprint
  EXPECT_EQ(s->Lookup(5), kNotKnown);
  EXPECT_EQ(s->Lookup(5 + m), kPresent);
  // Same slots and the same low 32 bits: taken for the same key.
  const uint64_t twin = 5 + (uint64_t{1} << 31) * m;
  ASSERT_EQ(static_cast<uint32_t>(twin), 5u);
  auto t = std::move(*SetSketch::New(0));
  t->Update(5);
  EXPECT_EQ(t->Lookup(twin), kPresent);
  EXPECT_EQ(t->Update(twin), kPresent);
}

TEST(LastSeenSketch, ValuesNeverFallAndFirstZeroIsOne) {
  auto s = std::move(*LastSeenSketch::New(2000));
  EXPECT_EQ(s->Lookup(9).result, kAbsent);
  EXPECT_EQ(s->Update(9, 0), kAbsent);
  EXPECT_EQ(s->Lookup(9).value, 1u);
  EXPECT_EQ(s->Lookup(9).result, kPresent);

  auto t = std::move(*LastSeenSketch::New(2000));
  t->Update(77, 100);
  EXPECT_EQ(t->Update(77, 50), kPresent);
  auto f = t->Lookup(77);
  EXPECT_EQ(f.value, 100u);
  EXPECT_EQ(f.result, kPresent);
  // A later key with a smaller value still gets the largest value stored so far.
  t->Update(78, 10);
  EXPECT_EQ(t->Lookup(78).value, 100u);
  t->Update(79, 200);
  EXPECT_EQ(t->Lookup(79).value, 200u);
}

TEST(LastSeenSketch, NoMatchGivesTheSmallestValue) {
  auto s = std::move(*LastSeenSketch::New(0));
  const uint64_t m = 2ull * 3 * 5 * 7 * 11 * 13 * 17;
  s->Update(5, 300);
  s->Update(5 + m, 400);  // overwrites every slot of 5
  auto f = s->Lookup(5);
  EXPECT_EQ(f.result, kNotKnown);
  EXPECT_EQ(f.value, 400u);
}

}  // namespace
}  // namespace bp::sketch
