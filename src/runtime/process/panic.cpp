/*
 * Captures call stacks as raw addresses and turns them into readable text on demand. A Panic
 * stores its addresses when constructed; PanicValue and PanicStack rethrow a caught exception to
 * find its type, and so get its text and the best stack there is.
 */
#include "runtime/process/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace bp::process {
namespace {

// A deeper stack loses its outermost frames.
constexpr int kMaxFrames = 64;

// Must stay a real frame of its own: callers pass skip counts that include it, and inlining would
// shift them by one.
__attribute__((noinline)) std::vector<void*> Capture(int skip) {
  void* buf[kMaxFrames];
  int n = ::backtrace(buf, kMaxFrames);
  std::vector<void*> frames;
  for (int i = skip; i < n; ++i) frames.push_back(buf[i]);
  return frames;
}

// backtrace_symbols gives "module(mangled+0x1f) [0xaddr]"; the mangled name is replaced by its
// readable form where it has one.
std::string Demangled(std::string_view line) {
  size_t open = line.find('(');
  size_t plus = line.find('+', open == std::string_view::npos ? 0 : open);
  // A frame without a name, as in "module(+0x1f)", is returned unchanged. "app(_Z1fv+0x1f)" yields
  // "_Z1fv" and ends as "app(f()+0x1f)".
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) return std::string(line);
  std::string mangled(line.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                  std::free);
  if (status != 0 || !readable) return std::string(line);
  return std::string(line.substr(0, open + 1)) + readable.get() + std::string(line.substr(plus));
}

std::string Symbolise(const std::vector<void*>& frames) {
  if (frames.empty()) return std::string();
  // The pointers and their strings share one malloc block, so a single free releases them all. On
  // failure the result is null and each frame prints as "?".
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames.data(), static_cast<int>(frames.size())),
                                                  std::free);
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i) out += '\n';
    out += symbols ? Demangled(symbols.get()[i]) : std::string("?");
  }
  return out;
}

}  // namespace

// Skips Capture and this constructor, so the first frame is the code that raised the panic.
Panic::Panic(std::string value) : value_(std::move(value)), frames_(Capture(2)) {}

std::string Panic::stack() const { return Symbolise(frames_); }

std::string CurrentStack() { return Symbolise(Capture(2)); }

std::string PanicValue(const std::exception_ptr& p) {
  if (!p) return "<nil>";
  try {
    std::rethrow_exception(p);
  } catch (const Panic& e) {
    // Panic is caught before its base std::exception, and value() keeps text after an embedded
    // zero byte, which what() would cut.
    return e.value();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "<nil>";
  } catch (...) {
    return "unknown panic";
  }
}

std::string PanicStack(const std::exception_ptr& p) {
  if (p) {
    try {
      std::rethrow_exception(p);
    } catch (const Panic& e) {
      return e.stack();
    } catch (...) {
    }
  }
  // Skips only Capture, so the first frame is this function in the catcher's stack.
  return Symbolise(Capture(1));
}

}  // namespace bp::process
