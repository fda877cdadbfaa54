#include "agent/connection/connect_to_db.h"

#include <array>
#include <atomic>

#include "agent/connection/candidates.h"
#include "agent/connection/credentials_file.h"
#include "core/text/ascii.h"
#include "core/text/gotext.h"
#include "core/text/outside_text.h"
#include "platform/mongo/client.h"
#include "platform/os/random.h"
#include "runtime/log/current_error.h"
#include "runtime/process/fatal.h"
#include "runtime/log/log.h"

namespace bp::connection {

namespace {

// Calls of ConnectToDB so far; the one that reads 0 before its increment is the first and gets the
// sources log and the check-in.
std::atomic<int> g_calls{0};

constexpr std::array<int, 4> kBackoff = {5, 10, 30, 61};
constexpr char kMonitorUser[] = "brindlepath";

std::string Join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A failed post is logged and dropped, so a service outage does not stop the connection work.
void PostAssert(ConnectEnv& env, const std::string& message, const std::string& severity, bool passed) {
  if (Error e = env.PostAssert({message, severity, passed})) log::Warnln("error sending connection assert:", e);
}

// The file part of the sources text and the file credentials, built once per call.
struct FileCreds {
  std::unique_ptr<CredsContainer> container;
  Credentials creds;  // empty: none
  std::vector<std::string> sources;
};

FileCreds LoadFile(const std::string& path, const std::string& bindings) {
  FileCreds f;
  auto loaded = newCredsContainer(path, &f.container);
  if (!loaded.ok()) {
    f.sources.push_back("[file] " + loaded.error().message());
    return f;
  }
  f.container = std::move(*loaded);
  if (f.container->Len() == 0) return f;
  f.sources.push_back(text::Sprintf("[file] %d credentials", f.container->Len()));
  if (!bindings.empty()) {
    size_t start = 0;
    while (start <= bindings.size()) {
      size_t comma = bindings.find(',', start);
      std::string part = bindings.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      start = comma == std::string::npos ? bindings.size() + 1 : comma + 1;
      size_t colon = part.rfind(':');
      const std::string_view whole(part);
      std::string host = colon == std::string::npos ? "" : std::string(text::TrimSpace(whole.substr(0, colon)));
      std::string port = colon == std::string::npos ? "" : std::string(text::TrimSpace(whole.substr(colon + 1)));
      if (colon == std::string::npos || colon == 0 || colon == part.size() - 1 || host.empty() || port.empty()) {
        f.sources.push_back(text::Sprintf("invalid binding %q", part));
        continue;
      }
      Credentials match = f.container->GetCredsForHostPort(host, port);
      if (!match.empty()) {
        f.sources.push_back(text::Sprintf("[file] binding %s:%s matches %s", host, port, KeySummary(match)));
        f.creds = std::move(match);
        break;
      }
    }
  }
  if (f.creds.empty()) {
    Credentials any = f.container->GetCredsForHostPort("", "");
    if (!any.empty()) {
      f.sources.push_back("[file] using catch-all " + KeySummary(any));
      f.creds = std::move(any);
    }
  }
  return f;
}

}  // namespace

// Rounds past the table reuse its last entry: round 1 gives 10 s, round 3 gives 61 s, and so does
// round 7. A negative round means no wait.
std::chrono::seconds BackoffFor(int round) {
  if (round < 0) return std::chrono::seconds(0);
  return std::chrono::seconds(kBackoff[std::min<size_t>(static_cast<size_t>(round), kBackoff.size() - 1)]);
}

void ResetConnectCallsForTesting() { g_calls.store(0); }

Result<std::string> GeneratePassword(size_t n, const RandomSource& random) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
  std::string bytes(n, '\0');
  Error e = random ? random(reinterpret_cast<uint8_t*>(bytes.data()), n)
                   : os::RandomBytes(bytes.data(), n);
  if (e) return e;
  std::string out(n, 'a');
  // The alphabet has 64 characters and 256 is a multiple of 64, so the mask favours none of them.
  // Bytes 0x01 and 0xC1 both give index 1, 'b'.
  for (size_t i = 0; i < n; ++i) out[i] = kAlphabet[static_cast<uint8_t>(bytes[i]) & 0x3f];
  return out;
}

// The generated password leaves here only in the returned map, so the caller has to store it. Each
// failing step returns at once with its own prefix in the error text.
Result<Credentials> driver::SetupUser(const Credentials& admin, const std::string&) {
  log::Println("received admin credentials, setting up a monitoring user.");
  log::Debugln("SetupUser: connecting with admin credentials");
  // Dial and ping only: an administrator holding just "root" would never pass the monitoring
  // check, and this session must not become the shared command runner. Closed on every way out.
  auto session = dialSession(admin);
  if (!session.ok()) return Error::New("error connecting to DB as admin in SetupUser: " + session.error().message());
  log::Debugln("SetupUser: generating password for monitoring user");
  // 16 characters of 6 bits each make 96 random bits.
  auto pwd = GeneratePassword(16);
  if (!pwd.ok()) return Error::New("error generating user password in SetupUser: " + pwd.error().message());
  auto created = (*session)->Run(mongo::Value::Doc(
      {{"createUser", mongo::Value::String(kMonitorUser)},
       {"pwd", mongo::Value::String(*pwd)},
       {"roles", mongo::Value::Array({mongo::Value::String("clusterMonitor"), mongo::Value::String("readAnyDatabase")})}}));
  if (!created.ok()) return Error::New("error creating user in SetupUser: " + created.error().message());
  log::Debugln("SetupUser: user creation complete, returning credentials.");
  // "root" is left out, so these credentials do not ask for another set-up if the service hands
  // them back later.
  Credentials out = {{"user", kMonitorUser}, {"pass", *pwd}, {"host", Cred(admin, "host")}, {"port", Cred(admin, "port")}};
  // The new user must reach the server the way the administrator did: a TLS-only cluster
  // refuses it otherwise.
  for (const char* key : {"sslEnabled", "sslKey"})
    if (admin.count(key)) out[key] = Cred(admin, key);
  return out;
}

Connector::Attempt driver::TryConnecting(const Credentials& creds, const std::string& bindings) {
  auto candidates = PrioritizedEndpointVariations(creds, bindings, {"", "root", "admin"}, {""});
  Error first;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].empty()) continue;
    const Credentials c = candidates[i];
    auto s = getDB(c);
    if (s.ok()) {
      LogConnSuccess(c, i, Cred(creds, "db"), "");
      return {std::move(*s), i == 0 ? Error() : first, c};
    }
    if (i == 0) first = s.error();
    if (s.error().Is(mongo::kCodeNoServers))
      DropSameHostPort(candidates, i);
    else
      PruneEndpoints(candidates, i, s.error());
    if (i > 0)
      LogConnFailure(text::Sprintf("(variation %d) failed for ", i), "", c, s.error());
    else
      LogConnFailure("connection failed for ",
                     text::Sprintf("; will try up to %d variations to find usable connection parameters",
                                 candidates.size() - 1),
                     c, s.error());
  }
  if (candidates.empty()) return {nullptr, Error::New("EOF"), {}};
  return {nullptr, first, {}};
}

namespace {

// One call's state across its rounds.
struct Loop {
  Connector& connector;
  Done& cancel;
  ConnectEnv& env;
  const std::string bindings;
  const std::string host_type;
  FileCreds file;
  int round = -1;       // the credentials requests of this call so far, minus one
  int early_waits = 0;  // waits after rounds that ended before a dial
};

// What one round gathered: the sources text and the credentials from each source.
struct RoundCreds {
  std::vector<std::string> sources;
  Credentials service;
  Credentials file_creds;
};

// Failures to get credentials from the service, logged when they change (and every 10 minutes).
log::CurrentError& CredentialsThrottle() {
  static log::CurrentError throttle("ConnectToDB: ", std::chrono::minutes(10), true);
  return throttle;
}

// The service's credentials, marked with their kind; the file's entry for the same host and
// port (when there is one) fills in over them.
void TakeServiceCredentials(Loop& l, CredentialsAnswer ans, RoundCreds& r) {
  r.service = std::move(ans.creds);
  r.sources.push_back(text::Sprintf("[api] %s %s", ans.kind, KeySummary(r.service)));
  r.service["source"] = ans.kind;
  r.service["source_db"] = Cred(r.service, "db");
  const std::string& h = Cred(r.service, "host");
  const std::string& p = Cred(r.service, "port");
  if (h.empty() || p.empty()) return;
  Credentials match = l.file.container->GetCredsForHostPort(h, p);
  if (match.empty()) return;
  r.sources.push_back(text::Sprintf("[file] API %s:%s matches %s", h, p, KeySummary(match)));
  for (auto& [k, v] : match) r.file_creds[k] = v;
}

// Asks the service until an answer ends the asking, waiting out the back-off before every
// request but the call's first. False: the cancel signal came during a wait.
bool AskServiceForCredentials(Loop& l, RoundCreds& r) {
  while (true) {
    if (l.round >= 0 && !l.env.Wait(BackoffFor(l.round), l.cancel)) return false;
    CredentialsAnswer ans = l.env.GetCredentials(l.host_type);
    ++l.round;
    if (!ans.err && !ans.creds.empty()) {
      TakeServiceCredentials(l, std::move(ans), r);
      return true;
    }
    if (!ans.err) return true;
    if (ans.status == 404 && !r.file_creds.empty()) {
      r.sources.push_back("[api] no creds");
      return true;
    }
    CredentialsThrottle().Update(ans.status != 0 ? Error::Coded(ans.err.code(),
                                                                text::Sprintf("HTTP %d can't get credentials: %s",
                                                                              ans.status, ans.err.message()))
                                                 : ans.err);
    if (ans.status == 404 || ans.status == 200) return true;
  }
}

// The service's credentials with the file's laid over them; any from the file make the source
// "file".
Credentials MergeCredentials(const RoundCreds& r) {
  Credentials merged = r.service;
  if (!r.file_creds.empty()) {
    for (const auto& [k, v] : r.file_creds) merged[k] = v;
    merged["source"] = "file";
  }
  return merged;
}

// A round that ends early waits like any other, so a failing set-up cannot spin, and the stop
// can still end the call while remote configuration is off (with it on, the next credentials
// request waits). False: cancelled.
bool WaitBeforeNextRound(Loop& l) {
  if (l.env.FetchConfig()) return true;
  return l.env.Wait(BackoffFor(l.early_waits++), l.cancel);
}

enum class SetUp { kReady, kNextRound, kCancelled };

// Administrator credentials (not from the environment) become a monitoring user, whose
// credentials the service keeps and this round dials with.
SetUp SetUpMonitoringUser(Loop& l, Credentials& creds) {
  if (Cred(creds, "source") == "environment" || Cred(creds, "root") != "true") return SetUp::kReady;
  auto user = l.connector.SetupUser(creds, l.bindings);
  if (!user.ok()) {
    log::Warnln(text::ForLog(user.error()));
    PostAssert(l.env, "Could not setup monitoring-user using provided root credentials: " + user.error().message(),
               "warn", false);
    return WaitBeforeNextRound(l) ? SetUp::kNextRound : SetUp::kCancelled;
  }
  StoreAnswer stored = l.env.SetCredentials(l.host_type, *user);
  if (stored.err || (stored.status != 200 && stored.status != 204)) {
    log::Warnf("error setting monitoring user credentials in the API (http status %d): %v", stored.status,
               text::ForLog(stored.err));
    return WaitBeforeNextRound(l) ? SetUp::kNextRound : SetUp::kCancelled;
  }
  creds = std::move(*user);
  return SetUp::kReady;
}

// Once per change of the sources text, over the whole process.
void LogSourcesWhenChanged(const std::vector<std::string>& sources, const Credentials& creds) {
  static std::string last_sources;
  std::string text = Join(sources, ", ");
  if (text == last_sources) return;
  last_sources = text;
  log::Println("credentials sources:", text);
  log::Debugf("base credentials: %s", text::SharpVStringMap(MaskPass(creds)));
}

// A failed dial ends the process while remote configuration is off; otherwise the service hears
// of it once the credentials came from a source other than the environment, or the agent has
// run for more than five minutes.
void ReportFailedDial(Loop& l, const Credentials& merged, const Credentials& creds, const Error& err) {
  if (!l.env.FetchConfig()) {
    process::Fatalf(2, "cannot connect to db @ {%s} + {%s} : %v", LoggingDSN(creds), l.bindings, err);
  }
  bool have = !merged.empty();
  if (l.env.UptimeSeconds() > 300 || (have && Cred(merged, "source") != "environment")) {
    std::string message = have ? text::Sprintf("Could not connect to database using provided %s credentials: %s",
                                               Cred(merged, "source"), err.message())
                               : "Did not find any credentials for connecting to the database.";
    PostAssert(l.env, message, "crit", false);
  }
}

}  // namespace

Connected RunConnectionLoop(Connector& connector, const Credentials& base, Done& cancel, ConnectEnv& env) {
  const bool first_call = g_calls.fetch_add(1) == 0;
  env.SetTaskStatus("Started");
  bool succeeded = false;
  struct OnExit {
    ConnectEnv& env;
    const bool& first;
    const bool& ok;
    ~OnExit() {
      env.ExitTask();
      if (ok && first) env.CheckInNow();
    }
  } on_exit{env, first_call, succeeded};

  Loop l{connector, cancel, env, env.Binding(), connector.HostType(), {}};
  l.file = LoadFile(env.CredentialsFile(), l.bindings);

  while (true) {
    if (l.round >= 0) {
      env.SetTaskStatus("Unfinished");
      env.SetFeature(7, 3, "Can't connect to DB; check credentials");
    }
    RoundCreds r{l.file.sources, {}, l.file.creds};
    if (env.FetchConfig() && !AskServiceForCredentials(l, r)) return {};
    const Credentials merged = MergeCredentials(r);
    Credentials creds = merged.empty() ? base : merged;

    const SetUp setup = SetUpMonitoringUser(l, creds);
    if (setup == SetUp::kCancelled) return {};
    if (setup == SetUp::kNextRound) continue;

    if (first_call) LogSourcesWhenChanged(r.sources, creds);

    Connector::Attempt attempt = connector.TryConnecting(creds, l.bindings);
    if (attempt.session) {
      env.SetTaskStatus("OK");
      env.SetFeature(6, 0, "");
      PostAssert(env, "Connected to the database successfully.", "warn", true);
      succeeded = true;
      return {std::move(attempt.session), std::move(attempt.creds)};
    }
    ReportFailedDial(l, merged, creds, attempt.err);
  }
}

Connected ConnectToDocDB(Done& cancel, ConnectEnv& env) {
  driver d;
  return RunConnectionLoop(d, {}, cancel, env);
}

}  // namespace bp::connection
