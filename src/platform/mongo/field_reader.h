#pragma once
// Reads the fields of one reply document into their places. Missing keys and nulls leave the
// zero value (a text keeps what it held); numbers are read leniently (ReadInt, ReadDouble); a
// field of a wrong kind is an error "cannot decode <kind> into <type> (field <key>)" (WrongKind).
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/mongo/value.h"

namespace bp::mongo {

class FieldReader {
 public:
  // How the error names a wanted text, document or array: bare ("string", "document", "array")
  // or with its article, as the plain readers of value.h do ("a string", "a document", "an
  // array"). An integer, a number and a bool are "an integer", "a number" and "a bool" either way.
  enum class Naming { kBare, kArticle };
  // Which of several wrongly typed fields the error names.
  enum class Order {
    kRead,   // the first one read: the reader reads nothing after it
    kReply,  // the first one the document holds: every field is read
  };
  explicit FieldReader(const Value& doc, Naming naming = Naming::kBare, Order order = Order::kRead)
      : doc_(doc), naming_(naming), order_(order) {}

  FieldReader& Int(std::string_view key, int64_t& out);
  FieldReader& Double(std::string_view key, double& out);
  FieldReader& Str(std::string_view key, std::string& out);
  FieldReader& Bool(std::string_view key, bool& out);
  // A sub-document or an array (a view of the same bytes); an absent or null one reads as an
  // empty one.
  FieldReader& Sub(std::string_view key, Value& out);
  FieldReader& Array(std::string_view key, Value& out);
  // A date's milliseconds since the epoch, and an object ID's hex digits; a field of any other
  // kind leaves `out` as it is and is no error.
  FieldReader& Date(std::string_view key, int64_t& out);
  FieldReader& ObjectIdHex(std::string_view key, std::string& out);
  // An error found within the field `key` (in an item of its array, a field of its
  // sub-document): it counts as that field's.
  FieldReader& Fail(std::string_view key, Error e);

  const Error& error() const { return err_; }

 private:
  bool Stopped() const { return err_ && order_ == Order::kRead; }
  // The value of `key` to read: none when it is absent or null, or when the reader has stopped.
  std::optional<Value> Present(std::string_view key) const;
  // The value of `key` when it is of `kind`; of another kind, the error naming the wanted type.
  std::optional<Value> OfKind(std::string_view key, Kind kind, std::string_view with_article);
  // Whether the document holds `a` before `b`.
  bool Before(std::string_view a, std::string_view b) const;
  template <class T>
  FieldReader& Take(std::string_view key, Result<T> r, T& out);

  const Value& doc_;
  Naming naming_;
  Order order_;
  Error err_;
  std::string err_key_;  // the field err_ counts as
};

}  // namespace bp::mongo
