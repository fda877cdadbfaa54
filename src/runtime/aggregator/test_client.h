#pragma once
// The in-process client of the address "STA_test_dummy": it keeps what it is given in one
// process-wide buffer, locked, so a test can read back what the sender wrote.
#include <cstddef>
#include <memory>
#include <string>

#include "runtime/aggregator/client.h"

namespace bp::aggregator {

// A new test client; the buffer is emptied whenever one is made.
std::unique_ptr<Client> NewTestClient();

// The test client's buffer: every write, with a newline added when it lacks one, in order. It
// keeps at most kTestBufferCap bytes, so a running agent pointed at the test address cannot grow
// without bound; later bytes are dropped (the writes still report success).
inline constexpr size_t kTestBufferCap = 1 << 20;
std::string TestClientBuffer();

}  // namespace bp::aggregator
