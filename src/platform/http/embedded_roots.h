#pragma once
// The root certificates stored in the program (the Debian CA bundle at build time), used in
// place of the system's when "override-os-certs" is on. Safe from any thread.
#include <memory>
#include <string>
#include <string_view>

namespace bp::http {

// The PEM text as embedded.
std::string_view EmbeddedRootsPem();

// The bundle checked once per process: it must hold at least one readable certificate, or the
// program is broken (throws std::logic_error "invalid PEM"). Returns the same pool every time.
std::shared_ptr<const std::string> EmbeddedRootPool();

// How many certificates a PEM text holds that OpenSSL can read.
int CountCertificates(std::string_view pem);

}  // namespace bp::http
