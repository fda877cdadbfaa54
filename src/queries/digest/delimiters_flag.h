#pragma once
// The value type of "tag-delimiters": two characters, the first between a tag's name and value,
// the second between tags. Written on the start-up task only, read afterwards without a lock.
#include <string>
#include <string_view>

#include "runtime/options/config.h"

namespace bp::digest {

class delimitersFlag : public options::OptionValue {
 public:
  // More than 2 bytes: "too many delimiters provided"; otherwise padded with blanks to 2.
  Error Set(std::string_view text) override;
  std::string String() const override { return value_; }

 private:
  std::string value_ = "= ";
};

}  // namespace bp::digest
