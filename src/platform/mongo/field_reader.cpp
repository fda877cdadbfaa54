#include "platform/mongo/field_reader.h"

namespace bp::mongo {

std::optional<Value> FieldReader::Present(std::string_view key) const {
  if (Stopped()) return std::nullopt;
  auto v = doc_.Find(key);
  if (!v || v->is_null()) return std::nullopt;
  return v;
}

std::optional<Value> FieldReader::OfKind(std::string_view key, Kind kind, std::string_view with_article) {
  auto v = Present(key);
  if (!v || v->kind() == kind) return v;
  const std::string_view wanted =
      naming_ == Naming::kArticle ? with_article : with_article.substr(with_article.find(' ') + 1);
  Fail(key, WrongKind(*v, wanted, key));
  return std::nullopt;
}

bool FieldReader::Before(std::string_view a, std::string_view b) const {
  // Only ever asked on the way to an error, so the walk costs nothing on a good reply.
  for (const Field& f : doc_.fields()) {
    if (f.key == a) return true;
    if (f.key == b) return false;
  }
  return false;
}

FieldReader& FieldReader::Fail(std::string_view key, Error e) {
  if (!err_ || (order_ == Order::kReply && Before(key, err_key_))) {
    err_ = std::move(e);
    err_key_ = std::string(key);
  }
  return *this;
}

template <class T>
FieldReader& FieldReader::Take(std::string_view key, Result<T> r, T& out) {
  if (!r.ok()) return Fail(key, r.error());
  out = std::move(*r);
  return *this;
}

FieldReader& FieldReader::Int(std::string_view key, int64_t& out) {
  if (Stopped()) return *this;
  return Take(key, ReadInt(doc_, key), out);
}

FieldReader& FieldReader::Double(std::string_view key, double& out) {
  if (Stopped()) return *this;
  return Take(key, ReadDouble(doc_, key), out);
}

FieldReader& FieldReader::Bool(std::string_view key, bool& out) {
  if (Stopped()) return *this;
  return Take(key, ReadBool(doc_, key), out);
}

FieldReader& FieldReader::Str(std::string_view key, std::string& out) {
  if (auto v = OfKind(key, Kind::String, "a string")) out = v->string_value();
  return *this;
}

FieldReader& FieldReader::Sub(std::string_view key, Value& out) {
  out = Value::Doc();
  if (auto v = OfKind(key, Kind::Document, "a document")) out = std::move(*v);
  return *this;
}

FieldReader& FieldReader::Array(std::string_view key, Value& out) {
  out = Value::Array();
  if (auto v = OfKind(key, Kind::Array, "an array")) out = std::move(*v);
  return *this;
}

FieldReader& FieldReader::Date(std::string_view key, int64_t& out) {
  if (auto v = Present(key); v && v->kind() == Kind::DateTime) out = v->int_value();
  return *this;
}

FieldReader& FieldReader::ObjectIdHex(std::string_view key, std::string& out) {
  if (auto v = Present(key); v && v->kind() == Kind::ObjectId) out = v->string_value();
  return *this;
}

}  // namespace bp::mongo
