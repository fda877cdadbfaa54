#include "platform/mongo/field_reader.h"

namespace bp::mongo {

Error WrongKind(const Value& v, std::string_view wanted, std::string_view key) {
  return Error::New("cannot decode " + std::string(KindName(v.kind())) + " into " + std::string(wanted) +
                    " (field " + std::string(key) + ")");
}

FieldReader& FieldReader::Int(std::string_view key, int64_t& out) {
  if (err_) return *this;
  auto r = ReadInt(doc_, key);
  if (r.ok())
    out = *r;
  else
    err_ = r.error();
  return *this;
}

FieldReader& FieldReader::Str(std::string_view key, std::string& out) {
  if (err_) return *this;
  auto v = doc_.Find(key);
  if (!v || v->is_null()) return *this;
  if (v->kind() != Kind::String)
    err_ = WrongKind(*v, "string", key);
  else
    out = v->string_value();
  return *this;
}

FieldReader& FieldReader::Bool(std::string_view key, bool& out) {
  if (err_) return *this;
  auto r = ReadBool(doc_, key);
  if (r.ok())
    out = *r;
  else
    err_ = r.error();
  return *this;
}

FieldReader& FieldReader::Sub(std::string_view key, Value& out) {
  out = Value::Doc();
  if (err_) return *this;
  auto v = doc_.Find(key);
  if (!v || v->is_null()) return *this;
  if (v->kind() != Kind::Document)
    err_ = WrongKind(*v, "document", key);
  else
    out = *v;
  return *this;
}

}  // namespace bp::mongo
