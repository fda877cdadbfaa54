#pragma once
// Errors are values returned beside results, each with a fixed English text and optionally a
// code text; an error without a code uses its text as its code (throttled logging keys on it).
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace bp {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  static Error New(std::string message) { return Error(std::string(), std::move(message)); }
  static Error Coded(std::string code, std::string message) { return Error(std::move(code), std::move(message)); }

  bool ok() const { return !set_; }
  explicit operator bool() const { return set_; }  // true when there is an error, as `err != nil`
  const std::string& message() const { return message_; }
  // The code text, or the message when the error carries no code.
  const std::string& code() const { return code_.empty() ? message_ : code_; }
  bool has_code() const { return !code_.empty(); }
  // Whether the error was made with this code: what a caller decides on, so that a change of
  // wording never changes a decision.
  bool Is(std::string_view code) const { return set_ && code_ == code; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.set_ == b.set_ && a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  Error(std::string code, std::string message) : set_(true), code_(std::move(code)), message_(std::move(message)) {}
  bool set_ = false;
  std::string code_;
  std::string message_;
};

// Thrown by a Result used against its contract: it is a programming error, so it ends the task
// as any panic does, with the error's text in the panic line instead of a silent zero value.
class BadResultAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A value or an error, as Go's (value, err) pair. Exactly one of the two is held: building one
// from an Error that is not set, or reading the value of one that holds an error, throws
// BadResultAccess.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, like returning a value
  Result(Error err) : err_(std::move(err)) {     // NOLINT
    if (!err_) throw BadResultAccess("Result built from an Error that is not set");
  }
  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  T& value() { return Checked(); }
  const T& value() const { return const_cast<Result*>(this)->Checked(); }
  T& operator*() { return Checked(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &value(); }

 private:
  T& Checked() {
    if (err_) throw BadResultAccess("value of a Result that holds the error: " + err_.message());
    return *value_;
  }
  std::optional<T> value_;
  Error err_;
};

}  // namespace bp
