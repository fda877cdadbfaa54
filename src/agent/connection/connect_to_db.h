#pragma once
// The database connection loop: gathers credentials from the service and the credentials file,
// turns administrator credentials into a monitoring user, tries the ranked candidates with the
// session dial, reports each round (assertions, feature "DB Connection", task "connectToDB") and
// waits 5, 10, 30, then 61 s between rounds. Runs on the entry's task and blocks it until a
// session exists, the cancel signal arrives during a wait, or (remote configuration off) the
// first failed round ends the process with status 2.
//
// What the loop needs from the service, the task table, the features and the options reaches it
// through `ConnectEnv`, so the loop does not depend on how those are wired.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/connection/credentials.h"
#include "agent/connection/session.h"
#include "core/chan.h"
#include "core/error.h"

namespace bp::connection {

// One "agent.db.connection" assertion for the service.
struct ConnAssert {
  std::string message;
  std::string severity;
  bool passed = false;
};

// The service's answer to a credentials request: status 0 means there was no response.
struct CredentialsAnswer {
  Credentials creds;
  std::string kind;  // the "X-Bp-Meta-Credential-Type" reply header
  int status = 0;
  Error err;
};

// The service's answer to storing credentials: the status (0 without a response) stays beside
// the error, as the warning of a failed store shows both.
struct [[nodiscard]] StoreAnswer {
  int status = 0;
  Error err;
};

class ConnectEnv {
 public:
  virtual ~ConnectEnv() = default;
  // Options "fetch-config", "credentials-file" (placeholders already replaced) and "binding".
  virtual bool FetchConfig() const = 0;
  virtual std::string CredentialsFile() const = 0;
  virtual std::string Binding() const = 0;
  // Service calls for this host.
  virtual CredentialsAnswer GetCredentials(const std::string& host_type) = 0;
  virtual StoreAnswer SetCredentials(const std::string& host_type, const Credentials& creds) = 0;
  // Posts {"host", "checkTs", "condition": "agent.db.connection", ...} as a list of one.
  virtual Error PostAssert(const ConnAssert& a) = 0;
  // Task "connectToDB": "Started", "Unfinished", "OK"; Exit on every way out.
  virtual void SetTaskStatus(const std::string& status) = 0;
  virtual void ExitTask() = 0;
  // Feature "DB Connection".
  virtual void SetFeature(int state, int severity, const std::string& text) = 0;
  // The one check-in sent at once after the first successful call of the process.
  virtual void CheckInNow() = 0;
  virtual uint32_t UptimeSeconds() const = 0;
  // Waits `d` or until `cancel` is closed; false when cancelled.
  virtual bool Wait(std::chrono::seconds d, Done& cancel) { return !cancel.wait_for(d); }
};

// The database driver seen by the loop.
class Connector {
 public:
  struct Attempt {
    std::unique_ptr<Session> session;
    Error err;  // candidate 0's error, also beside a later candidate's success
    Credentials creds;
  };
  virtual ~Connector() = default;
  virtual std::string HostType() = 0;
  virtual Result<Credentials> SetupUser(const Credentials& admin, const std::string& bindings) = 0;
  virtual Attempt TryConnecting(const Credentials& creds, const std::string& bindings) = 0;
};

// The DocumentDB connector.
class driver : public Connector {
 public:
  std::string HostType() override { return "docdb"; }
  Result<Credentials> SetupUser(const Credentials& admin, const std::string& bindings) override;
  Attempt TryConnecting(const Credentials& creds, const std::string& bindings) override;
};

struct Connected {
  std::unique_ptr<Session> session;  // null: cancelled
  Credentials creds;
};

// The loop over any connector, starting from `base` when no source gives credentials.
Connected RunConnectionLoop(Connector& connector, const Credentials& base, Done& cancel, ConnectEnv& env);
// The entry's call: the loop over the DocumentDB driver, no base credentials.
Connected ConnectToDocDB(Done& cancel, ConnectEnv& env);

// n characters of "a-zA-Z0-9_-" from the system's cryptographic random source (each byte's low
// six bits index the alphabet). `random` fills a buffer; replaceable for tests.
using RandomSource = std::function<Error(uint8_t* out, size_t n)>;
Result<std::string> GeneratePassword(size_t n, const RandomSource& random = {});

// The back-off before credentials request `round` (0 = the first wait): 5, 10, 30, then 61 s.
std::chrono::seconds BackoffFor(int round);

// Test seam: forget how many calls the process made.
void ResetConnectCallsForTesting();

}  // namespace bp::connection
