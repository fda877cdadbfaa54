#include "platform/http/embedded_roots.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>
#include <stdexcept>

namespace bp::http {

int CountCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  ERR_clear_error();  // the read that ends the loop leaves a "no start line" error behind
  BIO_free(bio);
  return n;
}

std::shared_ptr<const std::string> EmbeddedRootPool() {
  static std::mutex mu;
  static std::shared_ptr<const std::string> pool;  // guarded by mu; made once
  std::lock_guard<std::mutex> lock(mu);
  if (!pool) {
    std::string_view pem = EmbeddedRootsPem();
    if (CountCertificates(pem) == 0) throw std::logic_error("invalid PEM");
    pool = std::make_shared<const std::string>(pem);
  }
  return pool;
}

}  // namespace bp::http
