#pragma once
// The one coded error of every AWS call: the AWS error code (or one derived from the HTTP
// status when the reply names none) beside a message in the AWS clients' customary form.
// Throttling and server-side failures are ordinary errors: callers log them and try again at
// their next period; nothing in this layer retries or sleeps.
#include <string>
#include <string_view>

#include "core/error.h"

namespace bp::aws {

struct ApiError {
  std::string code;
  std::string message;
  int status = 0;
  std::string request_id;
};

// Error::Coded(code, "Code: message\n\tstatus code: 400, request id: abc").
Error ToError(const ApiError& e);

// The code a reply without one gets from its HTTP status ("Throttling" for 429, ...).
std::string CodeForStatus(int status);

// Throttling codes and server-side failures: the call may well work at the next period.
bool IsThrottlingCode(std::string_view code);
bool IsRetryable(const Error& err);

}  // namespace bp::aws
