#pragma once
// Where the AWS credentials would come from, as one line for the operator: which key variables
// are set and which credentials file is (or is not) there. Only paths are ever shown, never the
// value of a key variable. Reads the environment and the file system; thread-safe.
#include <string>

#include "platform/aws/environment.h"

namespace bp::cloud {

std::string ExamineEnvVars(const aws::Env& env = aws::ProcessEnv());

}  // namespace bp::cloud
