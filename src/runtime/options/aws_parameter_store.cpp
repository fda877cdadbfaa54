#include "runtime/options/aws_parameter_store.h"

#include <set>

#include "platform/aws/proxy_env.h"
#include "platform/aws/session.h"

namespace bp::options {

Result<std::map<std::string, std::string>> AwsParameterStore::Read(const std::vector<std::string>& prefixes) {
  std::map<std::string, std::string> values;
  for (const std::string& prefix : prefixes) {
    std::string token;
    // A server that cycles through tokens would otherwise keep the start-up paging for ever.
    std::set<std::string> seen;
    while (true) {
      Result<aws::ParametersPage> page = client_.GetParametersByPath(prefix, false, true, token);
      if (!page.ok()) return page.error();
      for (const auto& p : page->parameters) {
        if (!p) continue;
        const std::string name = p->name.value_or(std::string());
        if (name.size() <= prefix.size()) continue;
        std::string option = name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name;
        // An earlier page or prefix keeps its value.
        values.emplace(std::move(option), p->value.value_or(std::string()));
      }
      const std::string& next = page->next_token;
      if (next.empty() || next == token || !seen.insert(next).second) break;
      token = next;
    }
  }
  return values;
}

ParameterStoreMaker AwsParameterStoreMaker(http::Doer doer, aws::Env env) {
  return [doer = std::move(doer), env = std::move(env)]() -> Result<std::unique_ptr<ParameterStore>> {
    aws::SessionOptions opts;
    opts.env = env;
    // The read runs before the network set-up: without a transport of the caller's, the proxy
    // variables decide the route, as they would for a platform's default HTTP client.
    opts.doer = doer ? doer : aws::EnvironmentProxyDoer(env);
    Result<aws::Session> session = aws::NewSession(std::move(opts));
    if (!session.ok()) return session.error();
    return std::unique_ptr<ParameterStore>(
        std::make_unique<AwsParameterStore>(aws::SsmClient(session->MakeClient(aws::kSsm))));
  };
}

void InstallAwsParameterStore(http::Doer doer) { SetParameterStoreMaker(AwsParameterStoreMaker(std::move(doer))); }

}  // namespace bp::options
