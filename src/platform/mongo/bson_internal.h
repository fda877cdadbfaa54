#pragma once
// Conversions between our document values and libbson, for the platform's own driver code only.
#include <bson/bson.h>

#include "platform/mongo/value.h"

namespace bp::mongo::internal {

// Appends every field of `doc` (a document value) to `out`, which must be initialised.
void AppendDocument(bson_t* out, const Value& doc);
// The document value of a BSON document from outside: a copy of its bytes, checked as DecodeBson does.
Result<Value> FromBson(const bson_t* doc);

}  // namespace bp::mongo::internal
