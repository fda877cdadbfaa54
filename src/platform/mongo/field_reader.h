#pragma once
// Reads the fields of one reply document into their places, stopping at the first error. Missing
// keys and nulls leave the zero value; numbers are read leniently (ReadInt); a field of a wrong
// kind is an error "cannot decode <kind> into <type> (field <key>)".
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/mongo/value.h"

namespace bp::mongo {

class FieldReader {
 public:
  explicit FieldReader(const Value& doc) : doc_(doc) {}
  FieldReader& Int(std::string_view key, int64_t& out);
  FieldReader& Str(std::string_view key, std::string& out);
  FieldReader& Bool(std::string_view key, bool& out);
  // A sub-document (a view of the same bytes); an absent or null one reads as an empty document.
  FieldReader& Sub(std::string_view key, Value& out);
  const Error& error() const { return err_; }

 private:
  const Value& doc_;
  Error err_;
};

// The error of a field of the wrong kind, as the reader words it.
Error WrongKind(const Value& v, std::string_view wanted, std::string_view key);

}  // namespace bp::mongo
