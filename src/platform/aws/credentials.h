#pragma once
// The standard AWS credential chain: environment keys, web identity through STS, the shared
// profile (static keys, credential_process, or a role assumed through STS with the keys of its
// source_profile or credential_source), then one remote provider: the container endpoint when
// its variables are set, else the instance role from IMDSv2. The first provider with keys wins;
// a profile that is configured but cannot give keys (a role it cannot assume, an SSO profile)
// and a container endpoint that fails end the search, so no other identity steps in. The chain caches what it found and
// looks again shortly before temporary keys expire. Get() is safe from any thread (one lock,
// held while a refresh runs, so parallel callers wait for one refresh instead of each doing
// their own). Secret keys, session tokens and web-identity tokens never appear in errors or logs.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "platform/aws/environment.h"
#include "platform/aws/sigv4.h"
#include "platform/http/http.h"

namespace bp::aws {

struct Credentials {
  SigningKeys keys;
  std::optional<SysTime> expires;  // absent for long-term keys
  std::string provider;            // "EnvProvider", "WebIdentityProvider", ...
};

struct ChainSettings {
  Env env = ProcessEnv();
  http::Doer doer;     // for STS, the container endpoint and the instance metadata service
  std::string region;  // for the STS endpoint of web identity and AssumeRole
  std::chrono::milliseconds process_timeout{60000};   // credential_process
  std::chrono::milliseconds metadata_timeout{2000};   // each instance-metadata request
};

// Each provider alone; an error with the provider's code when it has no keys to give.
Result<Credentials> EnvCredentials(const ChainSettings& s);
Result<Credentials> WebIdentityCredentials(const ChainSettings& s);
// The profile's keys. SSO profiles (sso_start_url, sso_session, sso_account_id) are refused
// with an error naming the profile; role profiles go through STS AssumeRole.
Result<Credentials> ProfileCredentials(const ChainSettings& s);
Result<Credentials> ProcessCredentials(const std::string& command, std::chrono::milliseconds timeout);
Result<Credentials> ContainerCredentials(const ChainSettings& s);
Result<Credentials> InstanceRoleCredentials(const ChainSettings& s);

// The container endpoint the environment names; an error when it names none or one that is
// neither https nor plain http to an allowed host (the endpoint is trusted with a bearer token).
Result<std::string> ContainerCredentialsUrl(const Env& env);
// Hosts a plain-http container endpoint may use: loopback, and the link-local container
// credential addresses 169.254.170.2 (ECS), 169.254.170.23 and fd00:ec2::23 (EKS Pod Identity).
// Literal addresses only (brackets allowed), besides "localhost"; names are never resolved.
bool ContainerHostAllowed(const std::string& host);

// The JSON that credential_process prints, the container endpoint returns and the instance
// role document holds ("AccessKeyId", "SecretAccessKey", "SessionToken"/"Token", "Expiration").
Result<Credentials> ParseCredentialsJson(const std::string& body, const std::string& provider);
// "2015-08-30T12:36:00Z" (fractions and a "+00:00" zone accepted).
std::optional<SysTime> ParseIsoTime(const std::string& text);

class CredentialChain {
 public:
  explicit CredentialChain(ChainSettings settings);
  CredentialChain(const CredentialChain&) = delete;
  CredentialChain& operator=(const CredentialChain&) = delete;

  // Cached keys while they are good; otherwise the providers in order. With none:
  // "NoCredentialProviders: no valid providers in chain" and each provider's reason.
  Result<Credentials> Get();
  // Forget the cached keys (after the service refused them).
  void Invalidate();

  // How long before expiry the chain looks again (shorter for short-lived keys).
  static constexpr std::chrono::minutes kRefreshWindow{5};

 private:
  bool Fresh(SysTime now) const;

  const ChainSettings settings_;
  std::mutex mu_;
  std::optional<Credentials> cached_;  // guarded by mu_
  SysTime fetched_at_;                 // guarded by mu_
};

}  // namespace bp::aws
