#pragma once
// (operations land with the service records)
namespace bp::api {
class Client;
class AgentsService {
 public:
  explicit AgentsService(Client* c) : c_(c) {}
 private:
  Client* c_;
};
}  // namespace bp::api
