#pragma once
// A verified database session: one endpoint dialled directly, logged in against "admin", proved
// usable by a ping and the privilege check. Each dial also makes the shared command runner for
// the same target, which becomes `DefaultConnector` when the session passes its checks.
//
// Threading: a `Session` belongs to one task. Other tasks take a `Copy` (a new connection with
// the same settings; several tasks may copy one session at once) and close their own. Reads may be served by the server dialled even when it
// is not the primary: the direct connection sends every command with a primary-preferred read
// preference, which is the monotonic behaviour the agent needs.
#include <memory>

#include "agent/connection/credentials.h"
#include "core/error.h"
#include "platform/mongo/client.h"
#include "platform/mongo/connector.h"
#include "platform/mongo/value.h"

namespace bp::connection {

class Session {
 public:
  explicit Session(std::unique_ptr<mongo::Client> client) : client_(std::move(client)) {}
  // A new session to the same server with the same login.
  Result<std::unique_ptr<Session>> Copy() const;
  // Runs a command document against "admin" and returns the reply.
  Result<mongo::Value> Run(const mongo::Value& cmd);
  // Drops the connection; the next command reconnects.
  Error Refresh();
  void Close() { client_.reset(); }
  bool closed() const { return !client_; }

 private:
  std::unique_ptr<mongo::Client> client_;
};

// Dials `creds`, makes the command runner for them and checks the session (ping, privilege log,
// the required roles). On success the caller owns the session and `DefaultConnector` is the new
// runner; on failure nothing is left open. Error texts: "reading PEM: %v", "X509KeyPair: %v",
// "DialWithInfo: %v", the ping's error, the privilege check's errors.
Result<std::unique_ptr<Session>> getDB(const Credentials& creds);

// Dials `creds` and pings, without the command runner and without the privilege check (an
// administrator that holds only "root" passes). `DefaultConnector` is left as it is.
Result<std::unique_ptr<Session>> dialSession(const Credentials& creds);

// Ping on a copy of the session (closed on every way out), then the privilege log line and the
// check of the required roles through `runner`.
class CommandRunner;
Error verifyConnection(Session& session, mongo::CommandRunner& runner);

}  // namespace bp::connection
