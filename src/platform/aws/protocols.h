#pragma once
// The two AWS wire protocols the agent speaks: the query protocol (a form POST with Action
// and Version, an XML reply; RDS, CloudWatch, STS) and JSON 1.1 (a JSON POST naming the
// operation in X-Amz-Target; Systems Manager, CloudWatch Logs). A Client is immutable after
// construction and safe for calls from several threads at once.
#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/aws/endpoints.h"
#include "platform/aws/sigv4.h"
#include "platform/http/http.h"

namespace bp::aws {

// Where a call's keys come from; an empty function sends the call unsigned.
using KeysSource = std::function<Result<SigningKeys>()>;

using FormParams = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x%20y", values encoded as in the canonical query.
std::string FormEncode(const FormParams& params);

// The first child element with this local name (any namespace prefix), or an empty node.
pugi::xml_node XmlChild(pugi::xml_node parent, std::string_view local_name);
// The text of a path of local names below parent; empty when a step is missing.
std::string XmlText(pugi::xml_node parent, std::initializer_list<std::string_view> path);

class Client {
 public:
  Client(Service service, std::string region, std::string endpoint, http::Doer doer, KeysSource keys);

  // JSON 1.1: the reply body of a 2xx answer; otherwise the coded AWS error.
  Result<std::string> CallJson(std::string_view operation, const std::string& json_body) const;
  // Query protocol: the parsed XML reply of a 2xx answer; otherwise the coded AWS error.
  Result<std::shared_ptr<pugi::xml_document>> CallQuery(std::string_view action, const FormParams& params) const;

  const Service& service() const { return service_; }
  const std::string& region() const { return region_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  Result<http::Response> Send(http::Request req) const;

  Service service_;
  std::string region_;
  std::string endpoint_;
  http::Doer doer_;
  KeysSource keys_;
};

// The coded error of a JSON 1.1 and of a query-protocol error reply.
Error JsonError(const http::Response& resp);
Error XmlError(const http::Response& resp);

}  // namespace bp::aws
