#include "core/text/gotext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace bp::text {
namespace {

using namespace std::string_view_literals;

const double kInf = std::numeric_limits<double>::infinity();
// Runtime operands, so the sum is the double sum and not a folded constant.
volatile double kTenth = 0.1, kFifth = 0.2;

struct TextCase {
  const char* call;
  std::string got;
  std::string want;
};

// Every row's answer was produced by Go 1.19 running the same call (see
// tests/testdata/gotext/known_answers.go).
TEST(GoText, KnownAnswersFromGo) {
  const TextCase cases[] = {
#define TEXT(call, got, want) {call, got, want},
#define DUR(...)
#define INT(...)
#define UINT(...)
#define BOOL(...)
#define FLOAT(...)
#include "gotext_cases.inc"
#undef TEXT
#undef DUR
#undef INT
#undef UINT
#undef BOOL
#undef FLOAT
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.call;
}

struct ParseCase {
  const char* in;
  double want;  // the value Go returned alongside the error, if any
  const char* err;
};

template <class T>
void CheckParse(const char* what, const ParseCase& c, const Result<T>& r) {
  if (*c.err) {
    ASSERT_FALSE(r.ok()) << what << " " << Quote(c.in);
    EXPECT_EQ(r.error().message(), c.err) << what << " " << Quote(c.in);
  } else {
    ASSERT_TRUE(r.ok()) << what << " " << Quote(c.in) << ": " << r.error().message();
  }
}

TEST(GoText, ParseDurationAsGo) {
  struct Case {
    const char* in;
    int64_t ns;
    const char* err;
  };
  const Case cases[] = {
#define DUR(in, ns, err) {in, ns, err},
#define TEXT(...)
#define INT(...)
#define UINT(...)
#define BOOL(...)
#define FLOAT(...)
#include "gotext_cases.inc"
#undef TEXT
#undef DUR
#undef INT
#undef UINT
#undef BOOL
#undef FLOAT
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    if (*c.err) {
      ASSERT_FALSE(r.ok()) << Quote(c.in);
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << Quote(c.in) << ": " << r.error().message();
      EXPECT_EQ(r->count(), c.ns) << Quote(c.in);
    }
  }
}

TEST(GoText, DurationRoundTrip) {
  for (int64_t ns : {int64_t{1}, int64_t{999}, int64_t{1001}, int64_t{1500000}, int64_t{61000000000},
                     int64_t{3723000000001}, INT64_MAX, -INT64_MAX, INT64_MIN}) {
    auto r = ParseDuration(FormatDuration(Duration(ns)));
    ASSERT_TRUE(r.ok()) << ns;
    EXPECT_EQ(r->count(), ns);
  }
}

TEST(GoText, ParseIntegersAndBoolsAsGo) {
  struct IntCase {
    const char* in;
    int64_t v;
    const char* err;
  };
  struct UintCase {
    const char* in;
    uint64_t v;
    const char* err;
  };
  struct BoolCase {
    const char* in;
    bool v;
    const char* err;
  };
#define TEXT(...)
#define DUR(...)
#define FLOAT(...)
#define UINT(...)
#define BOOL(...)
#define INT(in, v, err) {in, v, err},
  const IntCase ints[] = {
#include "gotext_cases.inc"
  };
#undef INT
#define INT(...)
#undef UINT
#define UINT(in, v, err) {in, v, err},
  const UintCase uints[] = {
#include "gotext_cases.inc"
  };
#undef UINT
#define UINT(...)
#undef BOOL
#define BOOL(in, v, err) {in, v, err},
  const BoolCase bools[] = {
#include "gotext_cases.inc"
  };
#undef TEXT
#undef DUR
#undef INT
#undef UINT
#undef BOOL
#undef FLOAT
  for (const auto& c : ints) {
    auto r = ParseInt(c.in);
    if (*c.err) {
      ASSERT_FALSE(r.ok()) << Quote(c.in);
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << Quote(c.in) << ": " << r.error().message();
      EXPECT_EQ(*r, c.v) << Quote(c.in);
    }
  }
  for (const auto& c : uints) {
    auto r = ParseUint(c.in);
    if (*c.err) {
      ASSERT_FALSE(r.ok()) << Quote(c.in);
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << Quote(c.in) << ": " << r.error().message();
      EXPECT_EQ(*r, c.v) << Quote(c.in);
    }
  }
  for (const auto& c : bools) {
    auto r = ParseBool(c.in);
    if (*c.err) {
      ASSERT_FALSE(r.ok()) << Quote(c.in);
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << Quote(c.in) << ": " << r.error().message();
      EXPECT_EQ(*r, c.v) << Quote(c.in);
    }
  }
}

TEST(GoText, ParseFloatAsGo) {
  const ParseCase cases[] = {
#define FLOAT(in, v, err) {in, v, err},
#define TEXT(...)
#define DUR(...)
#define INT(...)
#define UINT(...)
#define BOOL(...)
#include "gotext_cases.inc"
#undef TEXT
#undef DUR
#undef INT
#undef UINT
#undef BOOL
#undef FLOAT
  };
  for (const auto& c : cases) {
    auto r = ParseFloat(c.in);
    CheckParse("ParseFloat", c, r);
    if (!r.ok()) continue;
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(*r)) << c.in;
    } else {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(GoText, FloatTextReadsBackExactly) {
  // Shortest digits must still name the same double, across magnitudes and both forms.
  for (double v : {0.1, 1.0 / 3, 2.0 / 3 * 1e-7, 123456.789, 9.999999999999999e22, 5e-324, 1.7976931348623157e308,
                   -0.000123, 4.35e6}) {
    auto r = ParseFloat(FormatFloat(v));
    ASSERT_TRUE(r.ok()) << FormatFloat(v);
    EXPECT_EQ(*r, v) << FormatFloat(v);
  }
}

TEST(GoText, CustomOperandsCarryTheirOwnForms) {
  Operand rec = CustomOperand("{a 1}", "main.rec{A:\"a\", B:1}", "main.rec");
  EXPECT_EQ(SprintfOperands("%v|%#v|%T|%s|%d", {rec, rec, rec, rec, rec}),
            "{a 1}|main.rec{A:\"a\", B:1}|main.rec|{a 1}|%!d(main.rec={a 1})");
  EXPECT_EQ(V(std::vector<int>{1, 2}), "[1 2]");
  EXPECT_EQ((TypeName<std::map<std::string, std::vector<uint64_t>>>()), "map[string][]uint64");
}

}  // namespace
}  // namespace bp::text
