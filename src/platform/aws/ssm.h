#pragma once
// Systems Manager Parameter Store reads. Decrypted values are secrets: this client never logs
// them and never puts them into an error text. Thread-safe like the Client it wraps.
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/aws/protocols.h"

namespace bp::aws {

struct Parameter {
  std::optional<std::string> name;
  std::optional<std::string> value;
};

struct ParametersPage {
  std::vector<std::optional<Parameter>> parameters;  // a null entry stays a missing one
  std::string next_token;
};

class SsmClient {
 public:
  explicit SsmClient(Client client) : client_(std::move(client)) {}
  // One page of GetParametersByPath; an empty token asks for the first page. An empty reply
  // body is the error "unexpected EOF".
  Result<ParametersPage> GetParametersByPath(const std::string& path, bool recursive, bool with_decryption,
                                             const std::string& next_token) const;

 private:
  Client client_;
};

}  // namespace bp::aws
