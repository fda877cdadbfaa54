#pragma once
// The values a service call is made of: query parameters, the request body, where the reply
// goes, and what comes back. Plain values; the client (api_client.h) sends them.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/text/gotext.h"
#include "platform/http/http.h"

namespace bp::api {

class Client;

using Params = std::map<std::string, std::string>;  // sent in ascending key order

// A request body given as bytes with its content type and encoding; gzip_it asks the engine to
// compress it (then the encoding becomes "gzip").
struct Stream {
  std::string data;
  std::string content_type;
  std::string content_encoding;
  bool gzip_it = false;
};

// The request body: none, a stream, or a value already encoded as JSON (an encoding failure
// ends the call with that error before anything is sent).
class Body {
 public:
  Body() = default;
  static Body Json(Result<std::string> encoded);
  static Body Raw(Stream s);
  bool empty() const { return kind_ == Kind::kNone; }

 private:
  friend class Client;
  enum class Kind { kNone, kStream, kJson };
  Kind kind_ = Kind::kNone;
  Stream stream_;
  Error encode_error_;
};

// Where the reply goes: decoded from one JSON value, or copied as bytes (a stream writer, with
// the "Accept" and "Accept-Encoding" it asks for).
class Into {
 public:
  Into() = default;
  // The decoder gets the body text; it parses one JSON value and ignores unknown members.
  static Into Json(std::function<Error(std::string_view body)> decode);
  static Into Bytes(std::string* out, std::string content_type = "", std::string content_encoding = "");
  bool empty() const { return kind_ == Kind::kNone; }

 private:
  friend class Client;
  enum class Kind { kNone, kJson, kBytes };
  Kind kind_ = Kind::kNone;
  std::function<Error(std::string_view)> decode_;
  std::string* out_ = nullptr;
  std::string content_type_;
  std::string content_encoding_;
};

// The reply of one call.
struct ApiResponse {
  http::Request request;  // as sent
  http::Response http;
  int StatusCode() const { return http.status; }
  const std::string& Status() const { return http.status_text; }
  // Reply headers whose canonical name contains "X-Bp-Meta-", keyed by the name without it.
  std::map<std::string, std::string> Meta() const;
};

// What a call returns: the response (or none) and the error (or none). Both may be set: a failed
// status comes back beside its response.
struct [[nodiscard]] Reply {
  std::shared_ptr<ApiResponse> response;
  Error err;
};

// The reply of a call that has a result. The result is read only when the call succeeded:
// value() on a reply that holds an error throws BadResultAccess, as a Result's does. A call whose
// contract hands its fields back beside an error too says so, and its callers that want them read
// value_beside_error().
template <class T>
class [[nodiscard]] ReplyOf : public Reply {
 public:
  ReplyOf(Reply reply, T value) : Reply(std::move(reply)), value_(std::move(value)) {}

  T& value() { return Checked(); }
  const T& value() const { return const_cast<ReplyOf*>(this)->Checked(); }
  // What the call filled in, whether or not it failed.
  const T& value_beside_error() const { return value_; }

 private:
  T& Checked() {
    if (err) throw BadResultAccess("value of a reply that holds the error: " + err.message());
    return value_;
  }
  T value_;
};

// Receives the payload warnings of the engine; the process logger writes a warning line.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warnf(std::string_view format, const std::vector<text::Operand>& args) = 0;
};

// The process logger as the client's Logger: each warning is one WARN line.
class ProcessLogger : public Logger {
 public:
  void Warnf(std::string_view format, const std::vector<text::Operand>& args) override;
};

}  // namespace bp::api
