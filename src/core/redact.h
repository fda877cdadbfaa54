#pragma once
// The one helper that keeps URL passwords out of what the agent prints, logs and reports.
// Pure and thread-safe.
#include <string>
#include <string_view>

namespace bp {

// Every "scheme://user:password@host" in the text gets its password replaced by "xxxxx" (as
// Go's url.Redacted writes it); user names, hosts and all other text stay as they are. A URL
// without a password, or text without a URL, comes back unchanged.
std::string RedactURLPasswords(std::string_view text);

}  // namespace bp
