#pragma once
// One AWS session: the region, the credential chain and the HTTP transport that every client
// made from it shares. Immutable after NewSession; clients made from it are safe from any thread.
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/aws/credentials.h"
#include "platform/aws/endpoints.h"
#include "platform/aws/protocols.h"
#include "platform/http/http.h"

namespace bp::aws {

struct SessionOptions {
  std::string known_region;  // the host's own region when the caller knows it
  Env env = ProcessEnv();
  http::Doer doer;
};

class Session {
 public:
  const std::string& region() const { return region_; }
  const std::shared_ptr<CredentialChain>& credentials() const { return chain_; }
  // A signed client of the service at its resolved endpoint.
  Client MakeClient(const Service& service) const;

 private:
  friend Result<Session> NewSession(SessionOptions opts);
  std::string region_;
  Env env_;
  http::Doer doer_;
  std::shared_ptr<CredentialChain> chain_;
};

// Fails with "MissingRegion: could not find region configuration" when no region is known.
// Credentials are looked up at the first call, not here.
Result<Session> NewSession(SessionOptions opts);

}  // namespace bp::aws
