/*
 * Fetches one page of parameters: builds the JSON request, sends it through the Client and turns
 * the reply into a ParametersPage, treating fields of the wrong type as absent. To read
 * everything, a caller repeats the call with next_token until it comes back empty.
 */
#include "platform/aws/ssm.h"

#include <nlohmann/json.hpp>

#include "platform/aws/aws_error.h"

namespace bp::aws {

Result<ParametersPage> SsmClient::GetParametersByPath(const std::string& path, bool recursive, bool with_decryption,
                                                      const std::string& next_token) const {
  nlohmann::json req = {{"Path", path}, {"Recursive", recursive}, {"WithDecryption", with_decryption}};
  if (!next_token.empty()) req["NextToken"] = next_token;
  Result<std::string> body = client_.CallJson("GetParametersByPath", req.dump());
  if (!body.ok()) return body.error();
  if (body->empty()) return Error::New("unexpected EOF");
  // With exceptions off, bad JSON yields a discarded value that fails is_object(), so the fixed
  // error text below carries nothing of the body.
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (!j.is_object())
    return ToError({"SerializationError", "failed decoding GetParametersByPath response", 200, ""});
  ParametersPage page;
  if (auto it = j.find("NextToken"); it != j.end() && it->is_string()) page.next_token = it->get<std::string>();
  auto params = j.find("Parameters");
  if (params == j.end() || !params->is_array()) return page;
  for (const auto& p : *params) {
    if (!p.is_object()) {
      // Keeps the entry's position and the list's length.
      page.parameters.emplace_back(std::nullopt);
      continue;
    }
    Parameter out;
    if (auto n = p.find("Name"); n != p.end() && n->is_string()) out.name = n->get<std::string>();
    if (auto v = p.find("Value"); v != p.end() && v->is_string()) out.value = v->get<std::string>();
    page.parameters.emplace_back(std::move(out));
  }
  return page;
}

}  // namespace bp::aws
