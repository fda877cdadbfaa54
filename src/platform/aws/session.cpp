/*
 * Resolves the region once and builds one credential chain over the caller's transport for all
 * clients of the session.
 */
#include "platform/aws/session.h"

namespace bp::aws {

Result<Session> NewSession(SessionOptions opts) {
  Session s;
  s.region_ = ResolveRegion(opts.env, opts.known_region);
  if (s.region_.empty()) return Error::Coded("MissingRegion", "MissingRegion: could not find region configuration");
  s.env_ = opts.env;
  s.doer_ = opts.doer;
  ChainSettings cs;
  cs.env = opts.env;
  cs.doer = opts.doer;
  cs.region = s.region_;
  s.chain_ = std::make_shared<CredentialChain>(std::move(cs));
  return s;
}

Client Session::MakeClient(const Service& service) const {
  std::shared_ptr<CredentialChain> chain = chain_;
  // The lambda owns a share of the chain, so a client may outlive its Session; a failed look-up
  // comes back as its own error.
  KeysSource keys = [chain]() -> Result<SigningKeys> {
    Result<Credentials> c = chain->Get();
    if (!c.ok()) return c.error();
    return c->keys;
  };
  return Client(service, region_, ResolveEndpoint(service, region_, env_), doer_, std::move(keys));
}

}  // namespace bp::aws
