#include "runtime/process/bindings.h"

#include <gtest/gtest.h>

namespace bp::process {
namespace {

TEST(NormaliseBindingOption, NormalisesOrRefusesTheWholeValue) {
  struct Case {
    std::string value;
    bool ok;
    std::vector<std::string> bind;
    std::string ns;
  };
  for (const Case& c : {
           Case{"10.0.0.5:27017,10.0.0.6:27017", true, {"10.0.0.5:27017", "10.0.0.6:27017"}, ""},
           Case{"[::1]:27017", true, {"[::1]:27017"}, ""},
           Case{"[2001:db8:0::1]:5", true, {"[2001:db8::1]:5"}, ""},
           Case{"10.0.0.5:27017,db.example:27017", false, {}, ""},
           Case{"10.0.0.5:27017,", false, {}, ""},
           Case{"", false, {}, ""},
           Case{"ns@(10.0.0.5:27017)", true, {"10.0.0.5:27017"}, "ns"},
           Case{"ns@(10.0.0.5:27017,127.0.0.1:1)", true, {"10.0.0.5:27017", "127.0.0.1:1"}, "ns"},
           Case{"ns@10.0.0.5:27017", false, {}, ""},
           Case{"ns@(10.0.0.5:27017", false, {}, ""},
           Case{"@(10.0.0.5:27017)", false, {}, ""},
           Case{"ns@()", false, {}, ""},
           Case{"a@(1.2.3.4:5)@(1.2.3.4:6)", false, {}, ""},
           Case{" 10.0.0.5:27017", false, {}, ""},  // pieces are not trimmed
       }) {
    SCOPED_TRACE(c.value);
    auto b = process::NormaliseBindingOption(c.value, false);
    ASSERT_EQ(b.has_value(), c.ok);
    if (!b) continue;
    EXPECT_EQ(b->bind, c.bind);
    EXPECT_EQ(b->ns, c.ns);
  }
}

}  // namespace
}  // namespace bp::process
