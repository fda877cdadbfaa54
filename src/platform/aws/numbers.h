#pragma once
// Whole numbers read out of AWS answers (an interval in seconds, a time stamp in milliseconds).
// A number from outside is checked before it is converted: one that is not finite, not whole
// or outside the caller's bounds is refused with an error naming the field and the value, never
// cast (a double outside the integer's range has no defined conversion). Pure functions.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/error.h"

namespace bp::aws {

// The whole number v in [lo, hi]; "SerializationError: <field> <shown> is not a whole number
// from <lo> to <hi>" otherwise. `shown` is the value as it was written in the answer.
Result<int64_t> WholeNumber(std::string_view field, double v, std::string_view shown, int64_t lo, int64_t hi);
// The same for the text of an XML element (blanks around the number are allowed).
Result<int64_t> WholeNumberText(std::string_view field, std::string_view text, int64_t lo, int64_t hi);
// The same for a JSON value: an integer is checked as it is, a float as above; anything else is
// refused.
Result<int64_t> WholeNumberJson(std::string_view field, const nlohmann::json& v, int64_t lo, int64_t hi);

}  // namespace bp::aws
