#pragma once
// The Parameter Store option source over the AWS layer: GetParametersByPath for each prefix,
// not recursive, decrypted, page by page. Decrypted values are option values (often secrets):
// nothing here logs them. Used from the start-up task only, like the option parsing it serves.
#include <memory>

#include "platform/aws/environment.h"
#include "platform/aws/ssm.h"
#include "platform/http/http.h"
#include "runtime/options/parameter_store.h"

namespace bp::options {

class AwsParameterStore : public ParameterStore {
 public:
  explicit AwsParameterStore(aws::SsmClient client) : client_(std::move(client)) {}
  Result<std::map<std::string, std::string>> Read(const std::vector<std::string>& prefixes) override;

 private:
  aws::SsmClient client_;
};

// A maker that opens an AWS session (default credential chain and region settings) from env
// and sends through doer; a session that cannot be set up is its error. Without a doer, each
// store gets its own transport with the platform roots that honours HTTPS_PROXY, HTTP_PROXY and
// NO_PROXY of env (the read happens during option parsing, before the network set-up installs
// the process transport, whose start-up default goes direct).
ParameterStoreMaker AwsParameterStoreMaker(http::Doer doer, aws::Env env = aws::ProcessEnv());

// Installs AwsParameterStoreMaker(doer) as the process's Parameter Store maker.
void InstallAwsParameterStore(http::Doer doer = {});

}  // namespace bp::options
