#pragma once
// The one way text from outside the agent (database replies and other sessions' commands, the
// capture agent's stream, the service, AWS, other local users) is put into a log line, so that
// such text can never forge a line of its own or hide part of one. Pure and thread-safe.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace bp::text {

// No cut: the whole text is kept (escaped).
inline constexpr size_t kWholeText = static_cast<size_t>(-1);

// `s` with every control character escaped: C0 controls and DEL as "\n", "\r", "\t" or "\x1b",
// the C1 controls and the line and paragraph separators U+2028/U+2029 (which some readers split
// lines at) as "\u0085". All other bytes, invalid UTF-8 included, stay as they are. When `s` is
// longer than `max_bytes` only its first `max_bytes` bytes are kept (never half a UTF-8
// character) and "...(N bytes)" with the whole length follows.
std::string ForLog(std::string_view s, size_t max_bytes = kWholeText);

// The same of an error's message; "<nil>" for no error, as %v prints it.
std::string ForLog(const Error& err, size_t max_bytes = kWholeText);

// The first `max_bytes` bytes of `s` without cutting a UTF-8 character in two (the whole of `s`
// when it is no longer).
std::string_view CutUtf8(std::string_view s, size_t max_bytes);

}  // namespace bp::text
