#pragma once
// The shared database command runner. `MongoDBConnector` runs command documents on a named or
// the default database ("admin") over a client pool, so the survey, the explainer and the size
// tasks can use it at the same time. `DefaultConnector` is the runner of the last successful
// session dial; it is replaced only by the connection task, before the other users start, and
// read by any task afterwards.
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/mongo/client.h"
#include "platform/mongo/value.h"

namespace bp::mongo {

// The two operations the current-operations survey needs.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `cmd` on `db` and stores the server's reply in `result` (untouched on an error).
  virtual Error RunCommand(const std::string& db, const Value& cmd, Value* result) = 0;
  virtual Error RunCommandDefaultDB(const Value& cmd, Value* result) = 0;
};

class MongoDBConnector : public CommandRunner {
 public:
  // A runner for the endpoint and login of `settings` (direct connection, "admin" as the
  // authentication database, the same TLS settings as the session). Connects on first use.
  static Result<std::shared_ptr<MongoDBConnector>> New(const ConnSettings& settings);

  Error RunCommand(const std::string& db, const Value& cmd, Value* result) override;
  Error RunCommandDefaultDB(const Value& cmd, Value* result) override;

  // Runs and decodes into a record: `Error Decode(const Value&, T*)`, found by lookup.
  template <class T>
  Error RunCommandInto(const std::string& db, const Value& cmd, T* out) {
    Value reply;
    if (Error e = RunCommand(db, cmd, &reply)) return e;
    return Decode(reply, out);
  }

  // The driver's client pool, for listings (databases, collections, indexes). Thread-safe.
  Pool& Client() { return *client_; }
  const std::string& defaultDB() const { return default_db_; }

 private:
  explicit MongoDBConnector(std::unique_ptr<Pool> pool) : client_(std::move(pool)) {}
  std::unique_ptr<Pool> client_;
  std::string default_db_ = "admin";
};

// The process-wide runner (null before the first successful dial). Thread-safe.
std::shared_ptr<MongoDBConnector> DefaultConnector();
void SetDefaultConnector(std::shared_ptr<MongoDBConnector> c);

}  // namespace bp::mongo
