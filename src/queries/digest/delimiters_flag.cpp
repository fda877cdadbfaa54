#include "queries/digest/delimiters_flag.h"

namespace bp::digest {

Error delimitersFlag::Set(std::string_view text) {
  if (text.size() > 2) return Error::New("too many delimiters provided");
  value_ = std::string(text);
  value_.append(2 - value_.size(), ' ');
  return Error();
}

}  // namespace bp::digest
