#pragma once
// Errors are values returned beside results, each with a fixed English text and optionally a
// code text; an error without a code uses its text as its code (throttled logging keys on it).
#include <optional>
#include <string>
#include <utility>

namespace bp {

class Error {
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

  friend bool operator==(const Error& a, const Error& b) {
    return a.set_ == b.set_ && a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  Error(std::string code, std::string message) : set_(true), code_(std::move(code)), message_(std::move(message)) {}
  bool set_ = false;
  std::string code_;
  std::string message_;
};

// A value or an error, as Go's (value, err) pair.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, like returning a value
  Result(Error err) : err_(std::move(err)) {}    // NOLINT
  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace bp
