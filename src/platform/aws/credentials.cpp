#include "platform/aws/credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "core/text/ascii.h"
#include "platform/aws/aws_error.h"
#include "platform/aws/endpoints.h"
#include "platform/aws/protocols.h"
#include "platform/aws/shared_config.h"
#include "platform/net/ip_port.h"

extern char** environ;

namespace bp::aws {
namespace {

Error Coded(const std::string& code, const std::string& message) {
  return Error::Coded(code, code + ": " + message);
}

std::string SessionName() {
  return "bp-docdb-metrics-" +
         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count());
}

}  // namespace

std::optional<SysTime> ParseIsoTime(const std::string& text) {
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return std::nullopt;
  std::string tail = rest;
  if (!tail.empty() && tail[0] == '.') {
    size_t i = 1;
    while (i < tail.size() && std::isdigit(static_cast<unsigned char>(tail[i]))) ++i;
    tail = tail.substr(i);
  }
  if (tail != "Z" && tail != "+00:00" && tail != "UTC") return std::nullopt;
  // The clock counts nanoseconds in 64 bits (about the years 1678 to 2262): a time outside
  // that has no value here and is refused rather than overflowing the conversion.
  const std::time_t secs = timegm(&tm);
  constexpr auto kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(SysTime::duration::max()).count();
  if (secs > kMaxSecs || secs < -kMaxSecs) return std::nullopt;
  return SysClock::from_time_t(secs);
}

Result<Credentials> ParseCredentialsJson(const std::string& body, const std::string& provider) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return Coded("SerializationError", provider + ": the credentials reply is not a JSON object");
  auto str = [&](const char* k) -> std::string {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Credentials c;
  c.provider = provider;
  c.keys.access_key_id = str("AccessKeyId");
  c.keys.secret_access_key = str("SecretAccessKey");
  c.keys.session_token = str("SessionToken");
  // The container and instance endpoints call the session token Token, while credential_process
  // output uses SessionToken.
  if (c.keys.session_token.empty()) c.keys.session_token = str("Token");
  if (c.keys.access_key_id.empty() || c.keys.secret_access_key.empty())
    return Coded("SerializationError", provider + ": the credentials reply lacks AccessKeyId or SecretAccessKey");
  std::string exp = str("Expiration");
  if (!exp.empty()) {
    c.expires = ParseIsoTime(exp);
    // An unreadable expiry is an error because Fresh takes an empty expires to mean keys that do
    // not go stale.
    if (!c.expires) return Coded("SerializationError", provider + ": unreadable Expiration " + exp);
  }
  return c;
}

Result<Credentials> EnvCredentials(const ChainSettings& s) {
  std::string id = Getenv(s.env, "AWS_ACCESS_KEY_ID");
  // Each older name is a fallback for its own variable only, so an id from AWS_ACCESS_KEY_ID may
  // pair with a secret from AWS_SECRET_KEY.
  if (id.empty()) id = Getenv(s.env, "AWS_ACCESS_KEY");
  std::string secret = Getenv(s.env, "AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) secret = Getenv(s.env, "AWS_SECRET_KEY");
  if (id.empty()) return Coded("EnvAccessKeyNotFound", "failed to find credentials in the environment.");
  if (secret.empty()) return Coded("EnvSecretNotFound", "failed to find credentials in the environment.");
  Credentials c;
  c.provider = "EnvProvider";
  // The order is key id, secret, session token, and a swap would still compile. No expiry is set,
  // so the chain keeps these keys until Invalidate.
  c.keys = {id, secret, Getenv(s.env, "AWS_SESSION_TOKEN")};
  return c;
}

Result<Credentials> WebIdentityCredentials(const ChainSettings& s) {
  const std::string token_file = Getenv(s.env, "AWS_WEB_IDENTITY_TOKEN_FILE");
  const std::string role = Getenv(s.env, "AWS_ROLE_ARN");
  if (token_file.empty() || role.empty())
    return Coded("WebIdentityNotConfigured", "AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN are not both set");
  std::ifstream in(token_file, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  std::string token = std::string(text::TrimSpace(ss.str()));
  if (!in || token.empty()) return Coded("WebIdentityErr", "unable to read file at " + token_file);
  std::string session = Getenv(s.env, "AWS_ROLE_SESSION_NAME");
  if (session.empty()) session = SessionName();
  // AssumeRoleWithWebIdentity is authorised by the token itself and is sent unsigned.
  Client sts(kSts, s.region.empty() ? "us-east-1" : s.region, ResolveEndpoint(kSts, s.region, s.env), s.doer, {});
  auto reply = sts.CallQuery("AssumeRoleWithWebIdentity",
                             {{"RoleArn", role}, {"RoleSessionName", session}, {"WebIdentityToken", token}});
  if (!reply.ok()) return Coded("WebIdentityErr", "failed to retrieve credentials\ncaused by: " + reply.error().message());
  pugi::xml_node creds =
      XmlChild(XmlChild(XmlChild(**reply, "AssumeRoleWithWebIdentityResponse"), "AssumeRoleWithWebIdentityResult"),
               "Credentials");
  Credentials c;
  c.provider = "WebIdentityProvider";
  c.keys = {XmlText(creds, {"AccessKeyId"}), XmlText(creds, {"SecretAccessKey"}), XmlText(creds, {"SessionToken"})};
  if (c.keys.access_key_id.empty() || c.keys.secret_access_key.empty())
    return Coded("WebIdentityErr", "the STS reply holds no credentials");
  if (std::string exp = XmlText(creds, {"Expiration"}); !exp.empty()) c.expires = ParseIsoTime(exp);
  return c;
}

Result<Credentials> ProcessCredentials(const std::string& command, std::chrono::milliseconds timeout) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Coded("ProcessProviderExecutionError", "error in credential_process: pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull >= 0) posix_spawn_file_actions_adddup2(&fa, devnull, STDIN_FILENO);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  // Its own process group, so a time-out ends the whole command, not just the shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (devnull >= 0) close(devnull);
  if (rc != 0) {
    close(out[0]);
    return Coded("ProcessProviderExecutionError", "error in credential_process: cannot start /bin/sh");
  }
  std::string output;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  constexpr size_t kMaxOutput = 64 * 1024;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timed_out = n == 0;
      break;
    }
    char buf[4096];
    ssize_t got = read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buf, static_cast<size_t>(got));
    if (output.size() > kMaxOutput) break;
  }
  close(out[0]);
  if (timed_out || output.size() > kMaxOutput) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The output holds secret keys: it is never quoted in an error.
  if (timed_out) return Coded("ProcessProviderExecutionError", "credential_process timed out");
  if (output.size() > kMaxOutput) return Coded("ProcessProviderParseError", "credential_process output is too long");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Coded("ProcessProviderExecutionError", "error in credential_process: exit status " +
                                                      std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  auto j = nlohmann::json::parse(output, nullptr, false);
  if (!j.is_object() || !j.contains("Version") || !j["Version"].is_number_integer() || j["Version"] != 1)
    return Coded("ProcessProviderVersion", "credential_process output is not JSON with Version 1");
  auto c = ParseCredentialsJson(output, "ProcessProvider");
  if (!c.ok()) return Coded("ProcessProviderParseError", "credential_process output lacks usable keys");
  return c;
}

namespace {

// Settings that only an IAM Identity Center (SSO) sign-in can turn into keys.
constexpr const char* kSsoSettings[] = {"sso_start_url", "sso_session", "sso_account_id"};

// STS AssumeRole signed with the source keys; the role, session name, external id and duration
// are the profile's.
Result<Credentials> AssumeRole(const ChainSettings& s, const std::string& name, const Profile& p,
                               const Credentials& source) {
  const std::string role = p.Get("role_arn");
  const std::string region = s.region.empty() ? "us-east-1" : s.region;
  SigningKeys keys = source.keys;
  Client sts(kSts, region, ResolveEndpoint(kSts, s.region, s.env), s.doer,
             [keys]() -> Result<SigningKeys> { return keys; });
  std::string session = p.Get("role_session_name");
  if (session.empty()) session = SessionName();
  std::string duration = p.Get("duration_seconds");
  // 900 seconds is the shortest session STS grants. A configured value is passed on as text, and
  // STS judges it.
  if (duration.empty()) duration = "900";
  FormParams params = {{"RoleArn", role}, {"RoleSessionName", session}, {"DurationSeconds", duration}};
  if (std::string ext = p.Get("external_id"); !ext.empty()) params.emplace_back("ExternalId", ext);
  auto reply = sts.CallQuery("AssumeRole", params);
  const std::string what = "profile " + name + ": failed to assume role " + role;
  if (!reply.ok()) return Coded("AssumeRoleError", what + "\ncaused by: " + reply.error().message());
  pugi::xml_node creds =
      XmlChild(XmlChild(XmlChild(**reply, "AssumeRoleResponse"), "AssumeRoleResult"), "Credentials");
  Credentials c;
  c.provider = "AssumeRoleProvider";
  c.keys = {XmlText(creds, {"AccessKeyId"}), XmlText(creds, {"SecretAccessKey"}), XmlText(creds, {"SessionToken"})};
  if (c.keys.access_key_id.empty() || c.keys.secret_access_key.empty())
    return Coded("AssumeRoleError", what + ": the STS reply holds no credentials");
  if (std::string exp = XmlText(creds, {"Expiration"}); !exp.empty()) c.expires = ParseIsoTime(exp);
  return c;
}

Result<Credentials> ResolveProfile(const ChainSettings& s, const SharedFiles& files, const std::string& name,
                                   std::vector<std::string>& visited, bool& final);

// The first setting of p that needs an SSO sign-in, or null.
const char* SsoSetting(const Profile& p) {
  for (const char* key : kSsoSettings)
    if (!p.Get(key).empty()) return key;
  return nullptr;
}

// A role's source keys from its source_profile, which names the profile at fault in its errors.
Result<Credentials> SourceProfileKeys(const ChainSettings& s, const SharedFiles& files, const std::string& name,
                                      const std::string& source_profile, std::vector<std::string>& visited,
                                      bool& final) {
  visited.push_back(name);
  if (std::find(visited.begin(), visited.end(), source_profile) != visited.end())
    return Coded("SharedConfigSourceCycle", "profile " + name + ": source_profile " + source_profile +
                                                " leads back to a profile already in the chain");
  Result<Credentials> source = ResolveProfile(s, files, source_profile, visited, final);
  visited.pop_back();
  return source;
}

// The provider a role's credential_source names; null for any other name.
using CredentialProvider = Result<Credentials> (*)(const ChainSettings&);
CredentialProvider CredentialSourceProvider(const std::string& credential_source) {
  if (credential_source == "Environment") return EnvCredentials;
  if (credential_source == "Ec2InstanceMetadata") return InstanceRoleCredentials;
  if (credential_source == "EcsContainer") return ContainerCredentials;
  return nullptr;
}

// A profile with a role that other keys sign for: its source's keys, then the role. Every
// outcome is final, as no other provider holds this identity.
Result<Credentials> RoleCredentials(const ChainSettings& s, const SharedFiles& files, const std::string& name,
                                    const Profile& p, std::vector<std::string>& visited, bool& final) {
  final = true;
  const std::string role = p.Get("role_arn");
  const std::string source_profile = p.Get("source_profile");
  const std::string credential_source = p.Get("credential_source");
  if (!p.Get("mfa_serial").empty())
    return Coded("AssumeRoleError", "profile " + name + " needs an MFA token code (mfa_serial), which this agent "
                                                        "cannot ask for");
  if (!source_profile.empty() && !credential_source.empty())
    return Coded("SharedConfigSourceCollision", "profile " + name + " sets both source_profile and credential_source");
  if (!source_profile.empty()) {
    Result<Credentials> source = SourceProfileKeys(s, files, name, source_profile, visited, final);
    // A source profile's error already names the profile at fault.
    if (!source.ok()) return source;
    return AssumeRole(s, name, p, *source);
  }
  const CredentialProvider provider = CredentialSourceProvider(credential_source);
  if (!credential_source.empty() && provider == nullptr)
    return Coded("SharedConfigInvalidCredSource", "profile " + name + ": credential_source " + credential_source +
                                                      " is not Environment, Ec2InstanceMetadata or EcsContainer");
  Result<Credentials> source =
      provider != nullptr ? provider(s)
                          : Coded("SharedConfigNoSource", "profile " + name +
                                                              " sets role_arn without source_profile or "
                                                              "credential_source");
  if (!source.ok())
    return Coded(source.error().code(), "profile " + name + ": credential_source " + credential_source +
                                            " gives no keys for role " + role + "\ncaused by: " +
                                            source.error().message());
  return AssumeRole(s, name, p, *source);
}

// A profile without keys of its own: its credential_process, or the error that says what is missing.
Result<Credentials> KeylessProfileCredentials(const ChainSettings& s, const std::string& name, const Profile& p,
                                              const std::string& id) {
  if (std::string process = p.Get("credential_process"); !process.empty())
    return ProcessCredentials(process, s.process_timeout);
  if (!id.empty()) return Coded("SharedCredsSecret", "profile " + name + " has no aws_secret_access_key");
  return Coded("SharedCredsAccessKey", "profile " + name + " has neither keys nor credential_process");
}

// The keys of one profile. final is set when the profile is configured but cannot give keys
// (a role it cannot assume, an SSO profile): the chain then stops instead of trying another
// provider, which would be another identity. visited holds the profiles above this one in a
// source_profile chain.
Result<Credentials> ResolveProfile(const ChainSettings& s, const SharedFiles& files, const std::string& name,
                                   std::vector<std::string>& visited, bool& final) {
  const bool is_source = !visited.empty();
  SharedFiles these = files;
  these.profile = name;
  Profile p = LoadProfile(these);
  if (!p.found) {
    if (!is_source) return Coded("SharedCredsLoad", "failed to load profile, " + name + ".");
    final = true;
    return Coded("SharedConfigProfileNotExists",
                 "profile " + visited.back() + " names source_profile " + name + ", which does not exist");
  }
  if (const char* key = SsoSetting(p)) {
    final = true;
    return Coded("SharedConfigSSONotSupported", "profile " + name + " needs an IAM Identity Center (SSO) sign-in (" +
                                                     key + "), which this agent does not support");
  }
  const std::string id = p.Get("aws_access_key_id");
  const std::string secret = p.Get("aws_secret_access_key");
  const std::string role = p.Get("role_arn");
  // A profile that is its own source signs the role request with its own keys.
  const bool own_keys = !role.empty() && p.Get("source_profile") == name && !id.empty() && !secret.empty();
  if (!role.empty() && !own_keys) return RoleCredentials(s, files, name, p, visited, final);
  if (!id.empty() && !secret.empty()) {
    Credentials c;
    c.provider = "SharedCredentialsProvider";
    c.keys = {id, secret, p.Get("aws_session_token")};
    if (own_keys) return AssumeRole(s, name, p, c);
    return c;
  }
  Result<Credentials> out = KeylessProfileCredentials(s, name, p, id);
  // A source profile that gives no keys leaves its role without a signer: that ends the chain.
  if (!out.ok() && is_source) {
    final = true;
    return Coded(out.error().code(), "profile " + visited.back() + ": source_profile " + name +
                                         " gives no keys\ncaused by: " + out.error().message());
  }
  return out;
}

Result<Credentials> ProfileCredentialsOrStop(const ChainSettings& s, bool& final) {
  SharedFiles files = SharedFilePaths(s.env);
  std::vector<std::string> visited;
  return ResolveProfile(s, files, files.profile, visited, final);
}

bool ContainerConfigured(const Env& env) {
  return !Getenv(env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty() ||
         !Getenv(env, "AWS_CONTAINER_CREDENTIALS_FULL_URI").empty();
}

}  // namespace

Result<Credentials> ProfileCredentials(const ChainSettings& s) {
  // Called on its own there is no chain to stop, so the flag is dropped.
  bool final = false;
  return ProfileCredentialsOrStop(s, final);
}

bool ContainerHostAllowed(const std::string& host) {
  const std::string h = text::LowerAscii(host);
  if (h == "localhost") return true;
  std::optional<net::IP> ip = net::GetIP(h);
  if (!ip) return false;
  if (ip->size() == 4) {
    const net::IP& a = *ip;
    if (a[0] == 127) return true;
    // The container credential endpoints of ECS (.2) and EKS Pod Identity (.23).
    return a[0] == 169 && a[1] == 254 && a[2] == 170 && (a[3] == 2 || a[3] == 23);
  }
  static const net::IP kLoopback6 = *net::GetIP("::1");
  static const net::IP kPodIdentity6 = *net::GetIP("fd00:ec2::23");
  return *ip == kLoopback6 || *ip == kPodIdentity6;
}

Result<std::string> ContainerCredentialsUrl(const Env& env) {
  std::string rel = Getenv(env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  // The relative form wins when both are set and goes to the fixed ECS host. A missing slash is
  // added, so "v2/creds" becomes "/v2/creds".
  if (!rel.empty()) return "http://169.254.170.2" + (rel[0] == '/' ? rel : "/" + rel);
  std::string full = Getenv(env, "AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (full.empty())
    return Coded("ContainerCredentialsNotConfigured",
                 "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and AWS_CONTAINER_CREDENTIALS_FULL_URI are not set");
  UrlParts parts;
  if (!SplitUrl(full, parts)) return Coded("CredentialsEndpointError", "invalid AWS_CONTAINER_CREDENTIALS_FULL_URI");
  std::string host = parts.host;
  // Drops the port before the host test: "localhost:8080" becomes "localhost". A bracketed IPv6
  // host is cut after the bracket instead, since its own colons would mislead the search for the
  // port.
  if (host.front() != '[') {
    if (size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  } else if (size_t close = host.find(']'); close != std::string::npos) {
    host.resize(close + 1);
  }
  // https may go to any host. Plain http would expose the authorization token and the returned
  // keys on the network, so it is limited to the hosts ContainerHostAllowed accepts.
  if (parts.scheme != "https" && !(parts.scheme == "http" && ContainerHostAllowed(host)))
    return Coded("CredentialsEndpointError",
                 "AWS_CONTAINER_CREDENTIALS_FULL_URI must use https, a loopback host or a container credential "
                 "endpoint (169.254.170.2, 169.254.170.23, fd00:ec2::23)");
  return full;
}

Result<Credentials> ContainerCredentials(const ChainSettings& s) {
  Result<std::string> url = ContainerCredentialsUrl(s.env);
  if (!url.ok()) return url.error();
  http::Request req;
  req.url = *url;
  req.timeout = s.metadata_timeout;
  std::string token = Getenv(s.env, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
  if (std::string file = Getenv(s.env, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    token = std::string(text::TrimSpace(ss.str()));
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", token);
  req.headers.emplace_back("Accept", "application/json");
  if (!s.doer) return Coded("CredentialsEndpointError", "no HTTP transport");
  auto resp = s.doer(req);
  if (!resp.ok()) return Coded("CredentialsEndpointError", "failed to load credentials\ncaused by: " + resp.error().message());
  if (resp->status != 200)
    return Coded("CredentialsEndpointError", "failed to load credentials: status " + std::to_string(resp->status));
  return ParseCredentialsJson(resp->body, "CredentialsEndpointProvider");
}

Result<Credentials> InstanceRoleCredentials(const ChainSettings& s) {
  if (text::LowerAscii(Getenv(s.env, "AWS_EC2_METADATA_DISABLED")) == "true")
    return Coded("EC2RoleRequestError", "instance metadata service disabled by AWS_EC2_METADATA_DISABLED");
  if (!s.doer) return Coded("EC2RoleRequestError", "no HTTP transport");
  const std::string base = MetadataEndpoint(s.env);
  auto fail = [](const std::string& what, const Result<http::Response>& r) {
    std::string why = r.ok() ? "status " + std::to_string(r->status) : r.error().message();
    return Coded("EC2RoleRequestError", what + "\ncaused by: " + why);
  };
  // IMDSv2 only: a session token first, sent with every read.
  http::Request tok;
  tok.method = "PUT";
  tok.url = base + "/latest/api/token";
  tok.timeout = s.metadata_timeout;
  tok.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}};
  auto token = s.doer(tok);
  if (!token.ok() || token->status != 200) return fail("failed to get an instance metadata token", token);
  const std::string session = std::string(text::TrimSpace(token->body));

  http::Request list;
  list.url = base + "/latest/meta-data/iam/security-credentials/";
  list.timeout = s.metadata_timeout;
  list.headers = {{"X-aws-ec2-metadata-token", session}};
  auto roles = s.doer(list);
  if (!roles.ok() || roles->status != 200) return fail("no EC2 instance role found", roles);
  std::string role = std::string(text::TrimSpace(roles->body.substr(0, roles->body.find('\n'))));
  if (role.empty() || role.find('/') != std::string::npos || role.find("..") != std::string::npos)
    return Coded("EC2RoleRequestError", "no EC2 instance role found");

  http::Request get = list;
  get.url = base + "/latest/meta-data/iam/security-credentials/" + UriEncode(role, false);
  auto doc = s.doer(get);
  if (!doc.ok() || doc->status != 200) return fail("failed to get " + role + " EC2 instance role credentials", doc);
  auto j = nlohmann::json::parse(doc->body, nullptr, false);
  if (j.is_object() && j.contains("Code") && j["Code"] != "Success")
    return Coded("EC2RoleRequestError", "the instance role document reports " + j["Code"].dump());
  return ParseCredentialsJson(doc->body, "EC2RoleProvider");
}

CredentialChain::CredentialChain(ChainSettings settings) : settings_(std::move(settings)) {}

bool CredentialChain::Fresh(SysTime now) const {
  if (!cached_) return false;
  if (!cached_->expires) return true;
  auto lifetime = *cached_->expires - fetched_at_;
  // The window is capped at half the lifetime, so short-lived keys are not refetched on every
  // call. Keys fetched with ten minutes left get a window of at most five and are served from the
  // cache for at least the first five.
  auto window = std::min<SysClock::duration>(kRefreshWindow, lifetime / 2);
  return now < *cached_->expires - window;
}

Result<Credentials> CredentialChain::Get() {
  // Held through the network calls: callers that arrive during a successful fetch wait, then find
  // the cache fresh instead of fetching again.
  std::lock_guard<std::mutex> lock(mu_);
  const SysTime now = Now();
  if (Fresh(now)) return *cached_;
  // One remote provider: the container endpoint when its variables are set (never the instance
  // role after it, which may be another identity), else the instance role.
  const bool container = ContainerConfigured(settings_.env);
  Result<Credentials> (*const remote)(const ChainSettings&) = container ? ContainerCredentials : InstanceRoleCredentials;
  std::string causes;
  std::optional<Error> stop;  // a configured profile that gives no keys is the whole answer
  for (int step = 0; step < 4 && !stop; ++step) {
    bool final = false;
    Result<Credentials> c = step == 0   ? EnvCredentials(settings_)
                            : step == 1 ? WebIdentityCredentials(settings_)
                            : step == 2 ? ProfileCredentialsOrStop(settings_, final)
                                        : remote(settings_);
    if (c.ok()) {
      cached_ = *c;
      fetched_at_ = now;
      return c;
    }
    if (final) stop = c.error();
    if (!causes.empty()) causes.push_back('\n');
    causes += c.error().message();
  }
  // Keys that are only close to their expiry still sign until they expire.
  if (cached_ && cached_->expires && now < *cached_->expires) return *cached_;
  // Reached only with nothing usable left: cached keys without an expiry were returned at the top,
  // and those with one have run out.
  cached_.reset();
  if (stop) return *stop;
  return Error::Coded("NoCredentialProviders", "NoCredentialProviders: no valid providers in chain\ncaused by: " + causes);
}

// The next Get runs the chain again and has no old keys to fall back on if that fails. A call made
// during a Get waits for it to end.
void CredentialChain::Invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  cached_.reset();
}

}  // namespace bp::aws
