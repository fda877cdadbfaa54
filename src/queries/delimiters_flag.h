#pragma once
// Moved to queries/digest/delimiters_flag.h; kept so that existing includes build until they
// are rewritten.
#include "queries/digest/delimiters_flag.h"

namespace bp {
using digest::delimitersFlag;
}  // namespace bp
