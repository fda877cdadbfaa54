#pragma once
// The seam through which option parsing reads the AWS Systems Manager Parameter Store. The AWS
// layer installs a maker; parsing calls it only when "parameter-store-prefix" is set. Install the
// maker before parsing; the maker and the store are used from the start-up task only.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace bp::options {

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // The values of every parameter directly below each prefix (each ends in "/"), keyed by the
  // option name (the parameter name without its prefix); with several prefixes the first one
  // that holds a name wins. A failed request is returned unchanged.
  virtual Result<std::map<std::string, std::string>> Read(const std::vector<std::string>& prefixes) = 0;
};

// Makes the client with the platform's default credential chain and region settings. An error is
// returned by Parse unchanged; a null store gives "failed to create ssm client".
using ParameterStoreMaker = std::function<Result<std::unique_ptr<ParameterStore>>()>;

// Installs the process's maker (empty: none, so a configured prefix fails to create a client).
void SetParameterStoreMaker(ParameterStoreMaker maker);
const ParameterStoreMaker& GetParameterStoreMaker();

// The prefix list of "parameter-store-prefix": split at ",", each piece ending in "/".
std::vector<std::string> ParameterStorePrefixes(const std::string& option_value);

}  // namespace bp::options
