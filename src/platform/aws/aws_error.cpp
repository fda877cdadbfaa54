/*
 * Turns AWS failures into coded errors and classifies them by comparing code strings. ToError puts
 * the code both in the error's code and in its text, and IsRetryable later looks only at the
 * former. The codes CodeForStatus gives to 429 and to statuses from 500 up are all in the lists
 * below, so a reply that names no code is still classified.
 */
#include "platform/aws/aws_error.h"

#include <array>

namespace bp::aws {

Error ToError(const ApiError& e) {
  std::string text = e.code + ": " + e.message;
  if (e.status != 0) text += "\n\tstatus code: " + std::to_string(e.status) + ", request id: " + e.request_id;
  return Error::Coded(e.code, text);
}

std::string CodeForStatus(int status) {
  switch (status) {
    case 400: return "BadRequest";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 429: return "Throttling";
    case 500: return "InternalFailure";
    case 502: return "BadGateway";
    case 503: return "ServiceUnavailable";
    case 504: return "GatewayTimeout";
    // An unlisted 507 becomes InternalFailure, which IsRetryable accepts; a 409 becomes
    // UnknownError, which it does not.
    default: return status >= 500 ? "InternalFailure" : "UnknownError";
  }
}

bool IsThrottlingCode(std::string_view code) {
  static constexpr std::array<std::string_view, 14> kCodes = {
      "Throttling",          "ThrottlingException",       "ThrottledException",
      "RequestThrottledException", "TooManyRequestsException", "ProvisionedThroughputExceededException",
      "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
      "LimitExceededException", "RequestThrottled",       "SlowDown",
      "PriorRequestNotComplete", "EC2ThrottledException"};
  // The match is exact and case-sensitive, so a new code must be added in the service's own
  // spelling.
  for (auto c : kCodes)
    if (c == code) return true;
  return false;
}

bool IsRetryable(const Error& err) {
  if (!err) return false;
  static constexpr std::array<std::string_view, 10> kServer = {
      "InternalFailure", "InternalError",  "InternalServerError", "ServiceUnavailable",
      "ServiceUnavailableException", "BadGateway", "GatewayTimeout", "RequestTimeout",
      "RequestTimeoutException", "InternalServerErrorException"};
  const std::string& code = err.code();
  if (IsThrottlingCode(code)) return true;
  for (auto c : kServer)
    if (c == code) return true;
  // A failure to get any reply (the transport's own error) is worth another try too.
  return !err.has_code();
}

}  // namespace bp::aws
