// The LRU sets: scripted pushes, refreshes and evictions, checked by their answers and by the
// order String shows (most recent first).
#include "queries/sketch/lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace bp::sketch {
namespace {

// Steps: pV Push -> "pV=dropped/status" ; rV Refresh, eV Evict, ?V Exists -> "xV=1|0".
std::string RunScript(U64Lru& s, const std::string& script) {
  std::istringstream in(script);
  std::string step, answers;
  while (in >> step) {
    // The first character names the step and the rest must be a decimal number, so "p12" pushes
    // 12; a step without digits makes stoull throw.
    uint64_t v = std::stoull(step.substr(1));
    std::string a = step + "=";
    switch (step[0]) {
      case 'p': {
        auto r = s.Push(v);
        // The dropped value is printed even when nothing was dropped, and then reads 0. Only the
        // status tells "0/0", a plain add, from a drop of the value 0.
        a += std::to_string(r.dropped) + "/" + std::to_string(static_cast<int>(r.status));
        break;
      }
      case 'r': a += s.Refresh(v) ? "1" : "0"; break;
      case 'e': a += s.Evict(v) ? "1" : "0"; break;
      case '?': a += s.Exists(v) ? "1" : "0"; break;
      default: ADD_FAILURE() << "bad step " << step;
    }
    answers += (answers.empty() ? "" : " ") + a;
  }
  return answers;
}

// Each case gets its own set, so no order carries over. In the first, p4 finds 1, 2 and 3 in a
// full set and drops 1, leaving "4 3 2"; p3 then moves 3 to the front, giving "3 4 2".
TEST(LruTest, Scripts) {
  struct Case {
    const char* name;
    Idx cap;
    const char* script;
    const char* answers;
    const char* order;  // String() afterwards
    Idx len;
  };
  const Case cases[] = {
      {"full set drops the least recent; a present value is refreshed", 3, "p1 p2 p3 p4 p3",
       "p1=0/0 p2=0/0 p3=0/0 p4=1/2 p3=0/1", "3 4 2", 3},
      {"evict once, then absent", 3, "p1 p2 p3 p4 p3 e4 e4 ?4", "p1=0/0 p2=0/0 p3=0/0 p4=1/2 p3=0/1 e4=1 e4=0 ?4=0",
       "3 2", 2},
      {"a refresh saves a value from the next drop", 2, "p1 p2 r1 p3", "p1=0/0 p2=0/0 r1=1 p3=2/2", "3 1", 2},
      {"a refresh of an absent value changes nothing", 2, "p1 p2 r9 p3", "p1=0/0 p2=0/0 r9=0 p3=1/2", "3 2", 2},
      {"Exists does not refresh", 2, "p1 p2 ?1 p3 ?1", "p1=0/0 p2=0/0 ?1=1 p3=1/2 ?1=0", "3 2", 2},
      {"an evicted slot makes room without a drop", 2, "p1 p2 e1 p3 p4", "p1=0/0 p2=0/0 e1=1 p3=0/0 p4=2/2", "4 3", 2},
      {"one slot", 1, "p1 p1 p2 ?1", "p1=0/0 p1=0/1 p2=1/2 ?1=0", "2", 1},
      {"value 0 is a value like any other", 2, "p0 p5 p0 p6", "p0=0/0 p5=0/0 p0=0/1 p6=5/2", "6 0", 2},
      {"empty", 4, "e1 r1", "e1=0 r1=0", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    U64Lru s(c.cap);
    EXPECT_EQ(RunScript(s, c.script), c.answers);
    EXPECT_EQ(s.String(), c.order);
    EXPECT_EQ(s.Len(), c.len);
    EXPECT_EQ(s.Cap(), c.cap);
  }
}

TEST(LruTest, ChurnKeepsTheNewestCapacityValues) {
  // Far more distinct values than room, with every third one refreshed: the set ends holding
  // exactly the values a straightforward model says, and never more than its capacity.
  constexpr Idx kCap = 50;
  U64Lru s(kCap);
  std::vector<uint64_t> model;  // least recent first
  for (uint64_t v = 1; v <= 1000; ++v) {
    // All three outcomes occur. v = 9 pushes 4 again, a refresh; v = 6 pushes 3, which is new
    // because v = 3 pushed 1; v = 303 pushes 151, long since dropped from the 50 slots.
    uint64_t pushed = (v % 3 == 0) ? v / 2 : v;  // sometimes an older value again
    auto it = std::find(model.begin(), model.end(), pushed);
    auto r = s.Push(pushed);
    if (it != model.end()) {
      // Erasing here and appending below moves the value to the newest end, which is what a
      // refresh means in the model.
      model.erase(it);
      ASSERT_EQ(r.status, PushStatus::kRefreshed) << pushed;
    } else if (model.size() == kCap) {
      ASSERT_EQ(r.status, PushStatus::kDropped) << pushed;
      // The front must be compared before the next line erases it.
      ASSERT_EQ(r.dropped, model.front());
      model.erase(model.begin());
    } else {
      ASSERT_EQ(r.status, PushStatus::kAdded) << pushed;
    }
    model.push_back(pushed);
    ASSERT_LE(s.Len(), kCap);
  }
  std::string want;
  // The model runs from oldest to newest and String the other way, so it is read backwards.
  for (auto it = model.rbegin(); it != model.rend(); ++it) want += (want.empty() ? "" : " ") + std::to_string(*it);
  EXPECT_EQ(s.String(), want);
  s.Init();
  EXPECT_EQ(s.Len(), 0u);
  // The newest value was certainly in the set before Init, so its absence shows that the contents
  // went and not just the count.
  EXPECT_FALSE(s.Exists(model.back()));
  EXPECT_EQ(s.Push(7).status, PushStatus::kAdded);
}

TEST(LruTest, TextFlavour) {
  TextLru s(2);
  EXPECT_EQ(s.Push("a").status, PushStatus::kAdded);
  EXPECT_EQ(s.Push("").status, PushStatus::kAdded);
  // This refresh leaves the second value as the least recent, so the push of "b" drops that one
  // and keeps "a".
  EXPECT_EQ(s.Push("a").status, PushStatus::kRefreshed);
  auto r = s.Push("b");
  EXPECT_EQ(r.status, PushStatus::kDropped);
  EXPECT_EQ(r.dropped, "");
  EXPECT_EQ(s.String(), "b a");
  // A capacity of zero is refused by the constructor itself.
  EXPECT_THROW(TextLru(0), std::logic_error);
}

}  // namespace
}  // namespace bp::sketch
