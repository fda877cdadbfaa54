/*
 * Compares ErrnoText with a table of expected texts: the system's wording with its first letter in
 * lower case, unless the first word is an acronym, and "errno 4321" for a number without a text.
 */
#include "platform/os/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace bp::os {
namespace {

TEST(ErrnoText, GoFormOfTheSystemTexts) {
  struct Case {
    int err;
    const char* want;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EAGAIN, "resource temporarily unavailable"},
      {ECONNREFUSED, "connection refused"},
      {EIO, "input/output error"},
      {EDOTDOT, "RFS specific error"},  // an upper-case word keeps its case
      {4321, "errno 4321"},             // beyond the table
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.err), c.want) << c.err;
}

}  // namespace
}  // namespace bp::os
