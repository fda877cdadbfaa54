#pragma once
// (operations land with the service records)
namespace bp::api {
class Client;
class AssertsService {
 public:
  explicit AssertsService(Client* c) : c_(c) {}
 private:
  Client* c_;
};
class EventsService {
 public:
  explicit EventsService(Client* c) : c_(c) {}
 private:
  Client* c_;
};
class HostsService {
 public:
  explicit HostsService(Client* c) : c_(c) {}
 private:
  Client* c_;
};
}  // namespace bp::api
