#pragma once
// A panic is a C++ exception that ends a task the hard way. Panic records the stack where it
// was raised, because by the time a catcher sees it the stack has unwound. Thread-safe.
#include <exception>
#include <string>
#include <vector>

namespace bp::process {

class Panic : public std::exception {
 public:
  explicit Panic(std::string value);
  const char* what() const noexcept override { return value_.c_str(); }
  const std::string& value() const { return value_; }
  // The stack where the panic was raised, one frame per line.
  std::string stack() const;

 private:
  std::string value_;
  std::vector<void*> frames_;
};

// The calling thread's stack, one frame per line.
std::string CurrentStack();

// The printed form of a caught panic: a Panic's value, an exception's what(), a thrown text.
std::string PanicValue(const std::exception_ptr& p);
// Where the panic was raised for a Panic; for anything else the catcher's own stack.
std::string PanicStack(const std::exception_ptr& p);

}  // namespace bp::process
