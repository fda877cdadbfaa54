#pragma once
// (operations land with the service records)
namespace bp::api {
class Client;
class MetricsService {
 public:
  explicit MetricsService(Client* c) : c_(c) {}
 private:
  Client* c_;
};
class PingService {
 public:
  explicit PingService(Client* c) : c_(c) {}
 private:
  Client* c_;
};
class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
 private:
  Client* c_;
};
class InstallTokensService {
 public:
  explicit InstallTokensService(Client* c) : c_(c) {}
 private:
  Client* c_;
};
}  // namespace bp::api
