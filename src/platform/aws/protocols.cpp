/*
 * Sends AWS requests as POSTs in two protocols, JSON and form-encoded query with XML replies.
 * CallJson and CallQuery build the headers and body, and Send adds the URL and signature and hands
 * the request to the transport. A status outside 200-299 becomes an Error through JsonError or
 * XmlError, which both fill an ApiError and fall back to the HTTP status when the body says
 * nothing useful.
 */
#include "platform/aws/protocols.h"

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "platform/aws/aws_error.h"

namespace bp::aws {

// Pairs keep their order and duplicates stay. The separator test on out works even for an empty
// first key, since "=" has been written by then.
std::string FormEncode(const FormParams& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += UriEncode(k, false) + "=" + UriEncode(v, false);
  }
  return out;
}

// Matches on the name after any namespace prefix, so "Error" finds both <Error> and <ns:Error>.
// Returns the first match among direct children, or a null node.
pugi::xml_node XmlChild(pugi::xml_node parent, std::string_view local_name) {
  for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    std::string_view name = n.name();
    size_t colon = name.find(':');
    if (colon != std::string_view::npos) name = name.substr(colon + 1);
    if (name == local_name) return n;
  }
  return {};
}

// A missing step and an empty element both give an empty string. A null parent is fine too,
// because pugixml treats a null node as having no children.
std::string XmlText(pugi::xml_node parent, std::initializer_list<std::string_view> path) {
  pugi::xml_node n = parent;
  for (auto step : path) {
    n = XmlChild(n, step);
    if (!n) return {};
  }
  return n.text().as_string();
}

Client::Client(Service service, std::string region, std::string endpoint, http::Doer doer, KeysSource keys)
    : service_(std::move(service)),
      region_(std::move(region)),
      endpoint_(std::move(endpoint)),
      doer_(std::move(doer)),
      keys_(std::move(keys)) {}

// Overwrites the method and URL the caller set; headers and body must be final on entry because
// signing happens here.
Result<http::Response> Client::Send(http::Request req) const {
  req.method = "POST";
  req.url = endpoint_ + "/";
  req.follow_redirects = true;
  UrlParts parts;
  if (!SplitUrl(req.url, parts)) return Error::New("aws: invalid endpoint URL for " + service_.signing_name);
  // Without a key source the request goes out unsigned. Keys are fetched anew for each call, so
  // refreshed credentials take effect without rebuilding the client.
  if (keys_) {
    Result<SigningKeys> keys = keys_();
    if (!keys.ok()) return keys.error();
    SignHttpRequest(req, *keys, region_, service_.signing_name, Now());
  } else {
    req.headers.emplace(req.headers.begin(), "Host", parts.host);
  }
  if (!doer_) return Error::New("aws: no HTTP transport");
  return doer_(req);
}

namespace {

std::string RequestId(const http::Response& resp) {
  std::string id = resp.Header("x-amzn-RequestId");
  if (id.empty()) id = resp.Header("x-amz-request-id");
  return id;
}

}  // namespace

Error JsonError(const http::Response& resp) {
  ApiError e;
  e.status = resp.status;
  e.request_id = RequestId(resp);
  // With exceptions turned off, a malformed body yields a discarded value that fails is_object(),
  // and the code then comes from the header or status.
  auto j = nlohmann::json::parse(resp.body, nullptr, false);
  if (j.is_object()) {
    auto str = [&](const char* k) -> std::string {
      auto it = j.find(k);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    e.code = str("__type");
    e.message = str("message");
    if (e.message.empty()) e.message = str("Message");
  }
  if (e.code.empty()) e.code = resp.Header("X-Amzn-ErrorType");
  // The colon cut comes first so that a "#" in the text after it cannot be taken for the namespace
  // mark: "ns#ThrottlingException:more" becomes "ns#ThrottlingException", then
  // "ThrottlingException".
  if (size_t colon = e.code.find(':'); colon != std::string::npos) e.code.resize(colon);
  if (size_t hash = e.code.rfind('#'); hash != std::string::npos) e.code = e.code.substr(hash + 1);
  if (e.code.empty()) e.code = CodeForStatus(resp.status);
  if (e.message.empty()) e.message = resp.status_text.empty() ? std::to_string(resp.status) : resp.status_text;
  return ToError(e);
}

Error XmlError(const http::Response& resp) {
  ApiError e;
  e.status = resp.status;
  e.request_id = RequestId(resp);
  pugi::xml_document doc;
  if (doc.load_buffer(resp.body.data(), resp.body.size())) {
    pugi::xml_node root = doc.document_element();
    pugi::xml_node err = XmlChild(root, "Error");
    // Error may be a child of the root or the root itself. If neither holds, err stays null and
    // the fallbacks below fill code and message.
    if (!err && std::string_view(root.name()).ends_with("Error")) err = root;
    e.code = XmlText(err, {"Code"});
    e.message = XmlText(err, {"Message"});
    if (e.request_id.empty()) e.request_id = XmlText(root, {"RequestId"});
  }
  if (e.code.empty()) e.code = CodeForStatus(resp.status);
  if (e.message.empty()) e.message = resp.status_text.empty() ? std::to_string(resp.status) : resp.status_text;
  return ToError(e);
}

Result<std::string> Client::CallJson(std::string_view operation, const std::string& json_body) const {
  http::Request req;
  req.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                 {"X-Amz-Target", service_.target_prefix + "." + std::string(operation)}};
  req.body = json_body;
  Result<http::Response> resp = Send(std::move(req));
  if (!resp.ok()) return resp.error();
  if (resp->status < 200 || resp->status > 299) return JsonError(*resp);
  return std::move(resp->body);
}

Result<std::shared_ptr<pugi::xml_document>> Client::CallQuery(std::string_view action,
                                                               const FormParams& params) const {
  // Action and Version lead the form, followed by the caller's parameters in their given order.
  FormParams all = {{"Action", std::string(action)}, {"Version", service_.api_version}};
  all.insert(all.end(), params.begin(), params.end());
  http::Request req;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  req.body = FormEncode(all);
  Result<http::Response> resp = Send(std::move(req));
  if (!resp.ok()) return resp.error();
  if (resp->status < 200 || resp->status > 299) return XmlError(*resp);
  // pugixml nodes are handles into their document, and a document cannot be copied, so callers
  // must hold this pointer while they use any node from it.
  auto doc = std::make_shared<pugi::xml_document>();
  pugi::xml_parse_result parsed = doc->load_buffer(resp->body.data(), resp->body.size());
  if (!parsed) {
    // The HTTP call succeeded here, so the error carries a 2xx status along with the parser's
    // reason.
    return ToError(ApiError{"SerializationError", "failed decoding " + std::string(action) + " response: " +
                                                      parsed.description(),
                            resp->status, RequestId(*resp)});
  }
  return doc;
}

}  // namespace bp::aws
