/*
 * Turns connection settings into a pool-backed command runner, sends both run methods through the
 * one path in RunCommand, and publishes the process-wide runner through an atomic shared pointer.
 */
#include "platform/mongo/connector.h"

#include <atomic>

namespace bp::mongo {
namespace {

std::atomic<std::shared_ptr<MongoDBConnector>> g_default;

}  // namespace

Result<std::shared_ptr<MongoDBConnector>> MongoDBConnector::New(const ConnSettings& settings) {
  auto pool = Pool::Create(settings);
  if (!pool.ok()) return pool.error();
  return std::shared_ptr<MongoDBConnector>(new MongoDBConnector(std::move(*pool)));
}

Error MongoDBConnector::RunCommand(const std::string& db, const Value& cmd, Value* result) {
  if (db.empty()) return Error::New("error getting database " + db);
  auto r = client_->Command(db, cmd);
  if (!r.ok()) return r.error();
  *result = std::move(*r);
  return {};
}

Error MongoDBConnector::RunCommandDefaultDB(const Value& cmd, Value* result) {
  return RunCommand(default_db_, cmd, result);
}

// Hands out a shared owner, so a caller that holds a runner keeps it alive after a later store
// replaces it.
std::shared_ptr<MongoDBConnector> DefaultConnector() { return g_default.load(); }
void SetDefaultConnector(std::shared_ptr<MongoDBConnector> c) { g_default.store(std::move(c)); }

}  // namespace bp::mongo
