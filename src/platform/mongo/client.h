#pragma once
// The MongoDB driver (libmongoc) behind a small surface: connection settings built with the URI
// setters (credentials are never formatted into a URI text, and no URI is ever logged), a single
// client for one task, a client pool for the command runner that several tasks share, and the
// driver's errors turned into the texts the agent's rules look for.
//
// Threading: `Client` is not thread-safe (one per task; copy it for another task). `Pool` is
// thread-safe. `InitDriver` runs once in main before the first thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/mongo/value.h"

namespace bp::mongo {

// The endpoint and login of one database server. Only "host:port" is dialled, directly, without
// discovering the other members of its replica set.
struct ConnSettings {
  std::string host;
  std::string port;
  std::string user;  // empty: no authentication at all
  std::string pass;
  std::string auth_db = "admin";
  bool tls = false;
  std::string tls_key_file;  // certificate and private key in one PEM file; empty: no client certificate
  std::string tls_ca_file;   // extra trusted roots; empty: the system store (SSL_CERT_FILE honoured)
  std::chrono::milliseconds timeout{10000};  // dial, server selection and each operation
  std::string app_name = "bp-docdb-metrics";
};

// Driver error codes put into `Error::code()` beside the message.
// Message ends in "no reachable servers"; also the error of a host that cannot be dialled at all
// ("%"), which no server can answer either. A bracketed IPv6 host ("[::1]") is dialled as "::1".
inline constexpr std::string_view kCodeNoServers = "ServerSelection";
inline constexpr std::string_view kCodeDns = "NameResolution";
inline constexpr std::string_view kCodeNetwork = "Network";
// A connect the server's host refused: a network error of its own code, its text the driver's.
inline constexpr std::string_view kCodeConnectionRefused = "ConnectionRefused";
inline constexpr std::string_view kCodeAuth = "AuthenticationFailed";
// A server's own error has its codeName as code ("Unauthorized", "CommandNotFound", ...), or
// "Location<n>" when the reply carried no name.

// Test seam: the agent's error for a driver failure of libmongoc's `domain` and `code` with
// `message` and no server reply, as every call of this file maps it.
Error DriverErrorForTesting(uint32_t domain, uint32_t code, std::string_view message);

// mongoc_init and the driver's log handler; the handler drops everything until a sink is set,
// so the driver never prints on its own. Call once, before any thread starts.
void InitDriver();
// Where the driver's own log lines go: level is libmongoc's (0 error ... 6 trace).
using DriverLogSink = std::function<void(int level, std::string_view domain, std::string_view message)>;
void SetDriverLogSink(DriverLogSink sink);

// Checks that `pem` holds a certificate and its matching private key, with Go-like texts
// ("tls: failed to find any PEM data in certificate input", ...). Reads nothing from disk.
Error CheckKeyPair(std::string_view pem);

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A client for `s` that fails fast; it connects on first use.
  static Result<std::unique_ptr<Client>> Create(const ConnSettings& s);
  // Create, then {"ping": 1} on "admin", which forces the connection and the login.
  static Result<std::unique_ptr<Client>> Dial(const ConnSettings& s);

  // Runs `cmd` on database `db` and returns the server's reply; an "ok: 0" reply is an error
  // "(codeName) errmsg".
  Result<Value> Command(const std::string& db, const Value& cmd);
  // A new client to the same server with the same login, for another task.
  Result<std::unique_ptr<Client>> Copy() const;
  // Drops the connection and its failure cool-down; the next command reconnects. A connection
  // whose last command the server answered (with a reply, or with an error other than a state
  // change, shutdown or login failure) is kept as it is.
  Error Refresh();
  const ConnSettings& settings() const { return settings_; }

 private:
  struct Impl;
  Client(ConnSettings s, std::unique_ptr<Impl> impl);
  ConnSettings settings_;
  std::unique_ptr<Impl> impl_;
};

class Pool {
 public:
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  static Result<std::unique_ptr<Pool>> Create(const ConnSettings& s);

  Result<Value> Command(const std::string& db, const Value& cmd);
  // Names of the databases (only those the user may read when `authorized_only`).
  Result<std::vector<std::string>> DatabaseNames(bool authorized_only);
  // Names of the collections of `db` whose listing entry matches `filter` (a document).
  Result<std::vector<std::string>> CollectionNames(const std::string& db, const Value& filter);
  // The index documents of one collection.
  Result<std::vector<Value>> Indexes(const std::string& db, const std::string& collection);

 private:
  struct Impl;
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bp::mongo
