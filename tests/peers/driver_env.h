#pragma once
// Starts the database driver once per test program, before the first test, as the entry does
// before any thread: include this in every test file that talks to a database peer.
#include <gtest/gtest.h>

#include "platform/mongo/client.h"

namespace bp::testing {

class DriverEnv : public ::testing::Environment {
 public:
  void SetUp() override { mongo::InitDriver(); }
};

// An inline variable: one registration however many test files include this.
inline const ::testing::Environment* const kDriverEnv = ::testing::AddGlobalTestEnvironment(new DriverEnv);

}  // namespace bp::testing
