// The fixed-capacity list: every operation is scripted over a small list, and after each step
// the ring is checked in both directions, so a broken link shows at the step that broke it.
#include "queries/sketch/list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bp::sketch {
namespace {

// Writes the end marker as "-", so that a script's answers tell "no slot" from slot 0.
std::string IdxText(Idx i) { return i == kNoIdx ? "-" : std::to_string(i); }

// The values front to back by Next, checked against the backward walk by Prev and against
// GetAllElements, plus the end markers.
std::vector<uint64_t> CheckedValues(const U64List& l) {
  std::vector<uint64_t> fwd, back;
  for (Idx i = l.Front(); i != kNoIdx; i = l.Next(i)) {
    fwd.push_back(l.Get(i));
    // A broken link can make the walk run in circles. More values than the capacity prove it, and
    // the walk stops there instead of filling memory.
    if (fwd.size() > l.Cap()) ADD_FAILURE() << "forward walk does not end";
    if (fwd.size() > l.Cap()) break;
  }
  for (Idx i = l.Back(); i != kNoIdx; i = l.Prev(i)) {
    // Inserting at the front turns the backward walk round, so a sound ring gives the same order
    // as fwd.
    back.insert(back.begin(), l.Get(i));
    if (back.size() > l.Cap()) break;
  }
  EXPECT_EQ(fwd, back) << "the two directions disagree";
  EXPECT_EQ(fwd.size(), l.Len());
  // Both sides are widened to a signed type before subtracting, so a length above the capacity
  // would give a negative number and not wrap round.
  EXPECT_EQ(l.SpaceLeft(), int64_t{l.Cap()} - int64_t{l.Len()});
  EXPECT_EQ(l.IsEmpty(), l.Len() == 0);
  EXPECT_EQ(l.IsFull(), l.Len() == l.Cap());
  // GetAllElements returns the values front to back followed by the same values back to front: 1 2
  // 3 gives 1 2 3 3 2 1.
  std::vector<uint64_t> all = fwd;
  all.insert(all.end(), fwd.rbegin(), fwd.rend());
  EXPECT_EQ(l.GetAllElements(), all);
  if (l.IsEmpty()) {
    EXPECT_EQ(l.Front(), kNoIdx);
    EXPECT_EQ(l.Back(), kNoIdx);
  } else {
    EXPECT_EQ(l.Next(l.Back()), kNoIdx);
    EXPECT_EQ(l.Prev(l.Front()), kNoIdx);
  }
  return fwd;
}

// Runs a script of blank-separated steps and returns the answers, one per step:
//   bV PushBack V -> "bV=idx"          fV PushFront V -> "fV=idx"
//   BV ForceBack V -> "BV=idx/dropped_idx:dropped"   FV ForceFront V (same form)
//   >I MoveToBack idx I   <I MoveToFront idx I   xI Remove idx I -> "xI=value"
std::string RunScript(U64List& l, const std::string& script) {
  std::istringstream in(script);
  std::string step, answers;
  while (in >> step) {
    // The number is a value for the pushes and a slot index for the moves and Remove. A step
    // without a number makes stoull throw.
    uint64_t arg = std::stoull(step.substr(1));
    Idx idx = static_cast<Idx>(arg);
    std::string a = step;
    switch (step[0]) {
      case 'b': a += "=" + IdxText(l.PushBack(arg)); break;
      case 'f': a += "=" + IdxText(l.PushFront(arg)); break;
      case 'B':
      case 'F': {
        auto r = step[0] == 'B' ? l.ForceBack(arg) : l.ForceFront(arg);
        a += "=" + IdxText(r.idx) + "/" + IdxText(r.dropped_idx) + ":" + std::to_string(r.dropped);
        break;
      }
      // Moves return nothing, so their answer is just the step itself.
      case '>': l.MoveToBack(idx); break;
      case '<': l.MoveToFront(idx); break;
      case 'x': a += "=" + std::to_string(l.Remove(idx)); break;
      default: ADD_FAILURE() << "bad step " << step;
    }
    // Checks the ring after the step, for its expectations alone; the returned values are not
    // needed here.
    CheckedValues(l);
    answers += (answers.empty() ? "" : " ") + a;
  }
  return answers;
}

// A script, the answers it has to give and the values it has to leave. The answers contain slot
// indexes, so a case also fixes which slot a push takes, not only the order of the values.
struct ScriptCase {
  const char* name;
  Idx cap;
  const char* script;
  const char* answers;
  std::vector<uint64_t> values;  // front to back afterwards
};

TEST(ListTest, Scripts) {
  // Freed slots are reused last in, first out. After x0 x2 x1 the next pushes take slots 1, 2 and
  // 0. In the last case 4 takes freed slot 0 before 5 takes unused slot 3, giving 2 3 4 5; <3
  // brings 5 to the front, and >2 sends the value 3, held in slot 2, to the back: 5 2 4 3.
  const ScriptCase cases[] = {
      {"one slot: a forced push drops the only value and reuses its slot", 1, "b7 B8", "b7=0 B8=0/0:7", {8}},
      {"forced push with room drops nothing", 3, "b1 B2", "b1=0 B2=1/-:0", {1, 2}},
      {"forced push when full drops the front", 3, "b1 b2 b3 B4", "b1=0 b2=1 b3=2 B4=0/0:1", {2, 3, 4}},
      {"forced front push when full drops the back", 3, "b1 b2 b3 F4", "b1=0 b2=1 b3=2 F4=2/2:3", {4, 1, 2}},
      {"front pushes", 3, "b1 f2 f3", "b1=0 f2=1 f3=2", {3, 2, 1}},
      {"to the back: the front of two swaps them", 2, "b1 b2 >0", "b1=0 b2=1 >0", {2, 1}},
      {"to the back: the only node stays", 2, "b1 >0", "b1=0 >0", {1}},
      {"to the back: the back stays", 3, "b1 b2 b3 >2", "b1=0 b2=1 b3=2 >2", {1, 2, 3}},
      {"to the back: a middle node", 3, "b1 b2 b3 >1", "b1=0 b2=1 b3=2 >1", {1, 3, 2}},
      {"to the front: a middle node", 3, "b1 b2 b3 <1", "b1=0 b2=1 b3=2 <1", {2, 1, 3}},
      {"to the front: the back", 3, "b1 b2 b3 <2", "b1=0 b2=1 b3=2 <2", {3, 1, 2}},
      {"to the front: the front stays", 3, "b1 b2 b3 <0", "b1=0 b2=1 b3=2 <0", {1, 2, 3}},
      {"remove the front passes it on", 3, "b1 b2 b3 x0", "b1=0 b2=1 b3=2 x0=1", {2, 3}},
      {"remove a middle node", 3, "b1 b2 b3 x1", "b1=0 b2=1 b3=2 x1=2", {1, 3}},
      {"remove the back", 3, "b1 b2 b3 x2", "b1=0 b2=1 b3=2 x2=3", {1, 2}},
      {"emptied list reuses the slot freed last first", 3, "b1 b2 b3 x0 x2 x1 b9 b8 b7",
       "b1=0 b2=1 b3=2 x0=1 x2=3 x1=2 b9=1 b8=2 b7=0", {9, 8, 7}},
      {"moves after the ring has turned", 4, "b1 b2 b3 x0 b4 b5 <3 >2", "b1=0 b2=1 b3=2 x0=1 b4=0 b5=3 <3 >2",
       {5, 2, 4, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    U64List l(c.cap);
    EXPECT_EQ(RunScript(l, c.script), c.answers);
    EXPECT_EQ(CheckedValues(l), c.values);
  }
}

TEST(ListTest, EndsOfWalksAndEmptyList) {
  U64List l(3);
  EXPECT_EQ(l.Front(), kNoIdx);
  EXPECT_EQ(l.Back(), kNoIdx);
  // The end marker is accepted as input, so stepping on from the end stays at the end.
  EXPECT_EQ(l.Next(kNoIdx), kNoIdx);
  EXPECT_EQ(l.Prev(kNoIdx), kNoIdx);
  EXPECT_TRUE(l.GetAllElements().empty());
  RunScript(l, "b1 b2 b3");
  EXPECT_EQ(l.Next(l.Back()), kNoIdx);
  EXPECT_EQ(l.Prev(l.Front()), kNoIdx);
  EXPECT_EQ(l.GetAllElements(), (std::vector<uint64_t>{1, 2, 3, 3, 2, 1}));
  // Called on a full list: it has to empty the ring and also free the slots, or the push below
  // could not get slot 0.
  l.Init();
  EXPECT_EQ(CheckedValues(l), std::vector<uint64_t>{});
  EXPECT_EQ(l.PushBack(5), 0u) << "Init restores the free slots in order";
}

TEST(ListTest, ContractBreachesThrowTheirTexts) {
  EXPECT_THROW(
      {
        try {
          U64List l(0);
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "invalid list capacity");
          // Thrown on so that EXPECT_THROW sees it; the inner catch is there only to compare the
          // text.
          throw;
        }
      },
      std::logic_error);

  struct Breach {
    const char* name;
    const char* setup;
    std::function<void(U64List&)> call;
    const char* text;  // nullptr: any std::logic_error
  };
  // Each list holds three slots. After "b1" only slot 0 is in use, so 1 and 2 are free nodes,
  // while 3 and kNoIdx lie outside the list. Where the text is nullptr only the exception type is
  // fixed.
  const Breach breaches[] = {
      {"Get of a free node", "b1", [](U64List& l) { l.Get(1); }, "Get with invalid idx"},
      {"Get of a removed node", "b1 b2 x0", [](U64List& l) { l.Get(0); }, "Get with invalid idx"},
      {"Remove on an empty list", "", [](U64List& l) { l.Remove(0); }, "Remove and item not present"},
      {"Remove of a free node", "b1", [](U64List& l) { l.Remove(2); }, "Remove and item not present"},
      {"Remove twice", "b1 b2 x1", [](U64List& l) { l.Remove(1); }, "Remove and item not present"},
      {"push onto a full list", "b1 b2 b3", [](U64List& l) { l.PushBack(4); }, nullptr},
      {"front push onto a full list", "b1 b2 b3", [](U64List& l) { l.PushFront(4); }, nullptr},
      {"move of a free node", "b1", [](U64List& l) { l.MoveToBack(1); }, nullptr},
      {"index beyond the capacity", "b1", [](U64List& l) { l.Get(3); }, nullptr},
      {"move beyond the capacity", "b1", [](U64List& l) { l.MoveToFront(kNoIdx); }, nullptr},
  };
  for (const auto& b : breaches) {
    SCOPED_TRACE(b.name);
    U64List l(3);
    RunScript(l, b.setup);
    // Taken after the setup, so the comparison at the end shows that a call checks its arguments
    // before it changes a link.
    auto before = l.GetAllElements();
    try {
      b.call(l);
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      if (b.text != nullptr) {
        EXPECT_STREQ(e.what(), b.text);
      }
    }
    EXPECT_EQ(l.GetAllElements(), before) << "a refused call changes nothing";
  }
}

TEST(ListTest, TextFlavourMovesTextsInAndOut) {
  TextList l(2);
  l.PushBack("alpha");
  l.PushBack("beta");
  // The list is full, so "gamma" pushes out "alpha" at the front and takes over its slot, which is
  // why both indexes agree.
  auto forced = l.ForceBack("gamma");
  EXPECT_EQ(forced.dropped, "alpha");
  EXPECT_EQ(forced.idx, forced.dropped_idx);
  l.MoveToBack(l.Front());
  EXPECT_EQ(l.GetAllElements(), (std::vector<std::string>{"gamma", "beta", "beta", "gamma"}));
  EXPECT_EQ(l.Remove(l.Front()), "gamma");
  // Remove made room, so nothing is dropped and the field holds the empty default. An empty string
  // could also be a real value; dropped_idx tells the two apart.
  EXPECT_EQ(l.ForceBack("delta").dropped, "");
  EXPECT_EQ(l.GetAllElements(), (std::vector<std::string>{"beta", "delta", "delta", "beta"}));
}

}  // namespace
}  // namespace bp::sketch
