/*
 * Writes and reads JSON the way Go's encoding/json does, with nlohmann::json as the parser and
 * document type. Writer sends its output through Separate, which places commas, and then Put or
 * PutString, which fill out_ until it passes limit_ and from then on just count bytes. A failed
 * number or raw text is remembered in err_, and Finish, called last, returns the error or the
 * text. For reading, Parse gives the document and FieldReader fills the caller's variables from
 * its members, leaving a variable as it was when the member is missing.
 */
#include "core/text/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/text/ascii.h"
#include "core/text/gotext.h"

namespace bp::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Length of a valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8Len(std::string_view s, size_t i) {
  // Unsigned reads, so that the range tests on lead bytes hold where char is signed.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c0 = b(i);
  if (c0 >= 0xC2 && c0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    // Three bytes must not spell a value that fits in two (E0 below A0) or a surrogate (ED above
    // 9F).
    if ((c0 == 0xE0 && b(i + 1) < 0xA0) || (c0 == 0xED && b(i + 1) > 0x9F)) return 0;
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if ((c0 == 0xF0 && b(i + 1) < 0x90) || (c0 == 0xF4 && b(i + 1) > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

// The bytes of a text that is only measured: the sink the string escapes count into.
struct Counted {
  // The operators mirror the std::string calls used by AppendStringBody, so one template both
  // writes and measures and the two cannot disagree.
  size_t n = 0;
  Counted& operator+=(char) { return ++n, *this; }
  Counted& operator+=(const char* s) { return n += std::strlen(s), *this; }
  Counted& append(std::string_view s) { return n += s.size(), *this; }
};

template <class Out>
void AppendEscapedByte(Out& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// The body of a JSON string (no quotes) with Go's escapes, HTML-safe unless turned off.
template <class Out>
void AppendStringBody(Out& out, std::string_view s, bool escape_html = true) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Control characters must be escaped in JSON. The three HTML characters are escaped so
          // the text can sit inside a page, unless the caller turns that off.
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            AppendEscapedByte(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which older JavaScript takes as line ends
    // inside a string. They are escaped even when escape_html is off.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

}  // namespace

std::string QuoteString(std::string_view s) { return QuoteString(s, true); }

std::string QuoteString(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendStringBody(out, s, escape_html);
  out += '"';
  return out;
}

// Gives the shortest digits that read back to the same double. Very small and very large
// magnitudes use an exponent, the rest plain decimals. JSON has no infinity or NaN, so those are
// errors.
Result<std::string> FormatNumber(double v) {
  if (!std::isfinite(v)) return Error::New("json: unsupported value: " + text::FormatFloat(v));
  double a = std::fabs(v);
  char buf[64];
  // Zero is kept out of the exponent form, since it is below 1e-6 too. The bounds also keep the
  // plain form short enough for buf.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Go writes 1e-7, not 1e-07; positive exponents keep their two digits (1e+21).
    size_t n = s.size();
    // to_chars writes at least two exponent digits. For "1e-07", n is 5, so s[1] is 'e', s[2] '-'
    // and s[3] '0', which is erased. 1e-10 has a '1' there and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Each group of up to three bytes gives four characters, so this is the exact output size.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left gives two characters and two pads: 'M' is 0x4D, which splits into 19 and 16, so
  // TQ==.
  if (bytes.size() - i == 1) {
    uint32_t v = b(i) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Gathers six bits per character in acc and puts out a byte whenever eight are ready. For "TQ==",
// 19 and 16 make 1232 in 12 bits; shifted right by 4 that is 77, 'M'. Line breaks are skipped.
Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0, pos = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      ++pad;
      ++pos;
      continue;
    } else {
      return Error::New("illegal base64 data at input byte " + std::to_string(pos));
    }
    // Nothing but more padding and line breaks may follow a '='.
    if (pad) return Error::New("illegal base64 data at input byte " + std::to_string(pos));
    // Old bits fall off the top of acc as it shifts. That does no harm, as only the lowest few are
    // read again.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
    ++pos;
  }
  // Leftover bits must be a proper tail: 2 or 3 characters of a last group, padded or not.
  size_t group = (pos - pad) % 4;
  // A single leftover character holds six bits, too few for a byte. If there is padding it must
  // complete the group of four, and at most two pads can.
  if (group == 1 || (pad && (group + pad) % 4 != 0) || pad > 2)
    return Error::New("illegal base64 data at input byte " + std::to_string(pos));
  return out;
}

Result<std::string> Compact(std::string_view json) {
  // The loop below relies on this check: in valid JSON a string is closed and a backslash has a
  // character after it, so stepping past either stays in range.
  if (!nlohmann::json::accept(json)) return Error::New("json: error calling MarshalJSON for type json.RawMessage: invalid JSON");
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (IsJsonSpace(c)) continue;
    if (c != '"') {
      out += c;
      continue;
    }
    // Copy a string, escaping what Go's compact escapes; its own escapes stay as written.
    out += '"';
    for (++i; i < json.size(); ++i) {
      char d = json[i];
      if (d == '\\') {
        out += d;
        // The character after a backslash is copied unseen, so an escaped quote does not end the
        // string.
        out += json[++i];
        continue;
      }
      if (d == '"') break;
      if (d == '<' || d == '>' || d == '&') {
        AppendEscapedByte(out, static_cast<unsigned char>(d));
      } else if (d == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                 (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
        out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        out += d;
      }
    }
    out += '"';
  }
  return out;
}

// Adds text, or just its length once counting has begun. A text of exactly limit_ bytes is still
// kept.
void Writer::Put(std::string_view s) {
  if (counting_) {
    counted_ += s.size();
    return;
  }
  out_.append(s);
  if (out_.size() > limit_) StartCounting();
}

void Writer::StartCounting() {
  counting_ = true;
  // The count starts from what was already written, so that the final error can name the full
  // size.
  counted_ = out_.size();
  // Swapping with an empty string releases the memory, which clear() would normally keep.
  std::string().swap(out_);
}

void Writer::PutString(std::string_view s) {
  // Every byte of a string takes at least one byte of its JSON text, so a string that cannot
  // fit is counted without being built.
  if (!counting_ && out_.size() + s.size() + 2 > limit_) StartCounting();
  if (counting_) {
    // Counts through the same escape code that writes, plus 2 for the quotes, so the total matches
    // what would have been written.
    Counted body;
    AppendStringBody(body, s);
    counted_ += body.n + 2;
    return;
  }
  out_ += '"';
  AppendStringBody(out_, s);
  out_ += '"';
  // Escapes can make the text longer than the check above allowed for, so the limit is tested
  // again.
  if (out_.size() > limit_) StartCounting();
}

// Runs before each value and key. first_ has one entry per open container, true until its first
// item. In [1,2] the 1 finds true and clears it, and the 2 finds false and writes the comma. A
// value right after a key takes no comma, as the key has already handled it.
void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) Put(",");
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  // Must come before the push: the comma belongs to the container around this one.
  Separate();
  Put("{");
  first_.push_back(true);
}
void Writer::EndObject() {
  Put("}");
  // Each End call must match an earlier Begin, or there is no entry to remove.
  first_.pop_back();
}
void Writer::BeginArray() {
  Separate();
  Put("[");
  first_.push_back(true);
}
void Writer::EndArray() {
  Put("]");
  first_.pop_back();
}
void Writer::Key(std::string_view key) {
  Separate();
  PutString(key);
  Put(":");
  // Tells the next Separate that a value is due, so it adds no comma between the colon and the
  // value.
  after_key_ = true;
}
void Writer::String(std::string_view s) {
  Separate();
  PutString(s);
}
void Writer::Int(int64_t v) {
  Separate();
  Put(std::to_string(v));
}
void Writer::Uint(uint64_t v) {
  Separate();
  Put(std::to_string(v));
}
void Writer::Float(double v) {
  auto s = FormatNumber(v);
  if (!s.ok()) {
    // The first error is kept and later ones are dropped. The text may now lack a value, but
    // Finish returns the error in its place.
    if (!err_) err_ = s.error();
    return;
  }
  Separate();
  Put(*s);
}
void Writer::Bool(bool v) {
  Separate();
  Put(v ? "true" : "false");
}
void Writer::Null() {
  Separate();
  Put("null");
}
void Writer::Raw(std::string_view json) {
  // Checked and compacted before Separate, so that invalid JSON leaves no stray comma in the
  // output.
  auto s = Compact(json);
  if (!s.ok()) {
    if (!err_) err_ = s.error();
    return;
  }
  Separate();
  Put(*s);
}

// Writes a whole document. Each turn writes the value v, if there is one, then moves on to the
// next child of the innermost open container. Pointers and iterators into root are held
// throughout, so it must not change meanwhile.
void Writer::Value(const nlohmann::json& root) {
  using T = nlohmann::json::value_t;
  // Documents from outside can nest deeply: the open containers are a stack of our own, never
  // the call stack.
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Open> open;
  const nlohmann::json* v = &root;
  while (true) {
    if (v) {
      switch (v->type()) {
        case T::null:
        case T::discarded: Null(); break;
        case T::boolean: Bool(v->get<bool>()); break;
        case T::number_integer: Int(v->get<int64_t>()); break;
        case T::number_unsigned: Uint(v->get<uint64_t>()); break;
        case T::number_float: Float(v->get<double>()); break;
        case T::string: String(v->get_ref<const std::string&>()); break;
        case T::binary: Bytes(std::string(v->get_binary().begin(), v->get_binary().end())); break;
        case T::array:
          BeginArray();
          // Only the opening bracket is written here. The children follow in later turns, and the
          // closing bracket when next reaches the end.
          open.push_back(Open{v, v->cbegin()});
          break;
        case T::object:  // nlohmann::json keeps keys in byte order
          BeginObject();
          open.push_back(Open{v, v->cbegin()});
          break;
      }
      // Marks the value as written; the next step comes from the stack. A root that is not a
      // container leaves the stack empty and ends the loop.
      v = nullptr;
    }
    if (open.empty()) return;
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object())
        EndObject();
      else
        EndArray();
      open.pop_back();
      continue;
    }
    if (top.container->is_object()) Key(top.next.key());
    v = &*top.next;
    // Advance now: the child may push onto the stack next turn, which can move its entries and
    // leave top dangling.
    ++top.next;
  }
}

// std::map is sorted, so the same contents give the same text.
void Writer::StringMap(const std::map<std::string, std::string>& m) {
  BeginObject();
  for (const auto& [k, v] : m) {
    Key(k);
    String(v);
  }
  EndObject();
}

void Writer::StringList(const std::vector<std::string>& v) {
  BeginArray();
  for (const auto& s : v) String(s);
  EndArray();
}

Result<std::string> Writer::Finish() {
  // An error goes before the size check, since the size of a broken text means nothing.
  if (err_) return err_;
  if (counting_)
    return Error::New("json: text of " + std::to_string(counted_) + " bytes is over the limit of " +
                      std::to_string(limit_) + " bytes");
  // Moves the text out, so the Writer is not meant to be used afterwards.
  return std::move(out_);
}

// An exact name wins; failing that, the first name in the object's order that matches without
// regard to ASCII case, as Go matches struct fields. With "ID" and "id" both present, "id" finds
// its own. Null if obj is not an object. The pointer is into obj.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFoldAscii(i.key(), key)) return &*i;
  }
  return nullptr;
}

Result<nlohmann::json> Parse(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
}

std::string JsonKind(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

FieldReader::FieldReader(const nlohmann::json& obj, std::string record) : obj_(obj), record_(std::move(record)) {}

const nlohmann::json* FieldReader::Find(std::string_view key) const {
  const nlohmann::json* v = FindMember(obj_, key);
  // A JSON null counts as absent, so the caller's default stays, as in Go.
  return v && !v->is_null() ? v : nullptr;
}

void FieldReader::Mismatch(std::string_view key, const nlohmann::json& v, std::string_view go_type) {
  Keep(Error::New("json: cannot unmarshal " + JsonKind(v) + " into Go struct field " + record_ + "." + std::string(key) +
                  " of type " + std::string(go_type)));
}

void FieldReader::NumberOutOfRange(std::string_view key, const nlohmann::json& v, std::string_view go_type) {
  Keep(Error::New("json: cannot unmarshal number " + v.dump() + " into Go struct field " + record_ + "." +
                  std::string(key) + " of type " + std::string(go_type)));
}

void FieldReader::String(std::string_view key, std::string& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  // A wrong type is reported and out keeps its old value. The other readers of single values do
  // the same.
  if (!v->is_string()) return Mismatch(key, *v, "string");
  out = v->get<std::string>();
}

void FieldReader::OptString(std::string_view key, std::optional<std::string>& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Mismatch(key, *v, "string");
  out = v->get<std::string>();
}

void FieldReader::Bool(std::string_view key, bool& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_boolean()) return Mismatch(key, *v, "bool");
  out = v->get<bool>();
}

void FieldReader::Int64(std::string_view key, int64_t& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_number()) return Mismatch(key, *v, "int64");
  // nlohmann::json says is_number_integer for unsigned values too, so the second test is needed to
  // pick out the signed ones. Its parser stores non-negative integers as unsigned.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
  } else if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
  } else {
    NumberOutOfRange(key, *v, "int64");
  }
}

void FieldReader::Uint64(std::string_view key, uint64_t& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_number()) return Mismatch(key, *v, "uint64");
  // The parser stores negative numbers as signed and 1.0 as a float, so both end up in the error
  // branch.
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
  } else {
    NumberOutOfRange(key, *v, "uint64");
  }
}

void FieldReader::Uint32(std::string_view key, uint32_t& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_number()) return Mismatch(key, *v, "uint32");
  if (v->is_number_unsigned() && v->get<uint64_t>() <= UINT32_MAX) {
    out = static_cast<uint32_t>(v->get<uint64_t>());
  } else {
    NumberOutOfRange(key, *v, "uint32");
  }
}

void FieldReader::Uint8(std::string_view key, uint8_t& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_number()) return Mismatch(key, *v, "uint8");
  // The test is made on the 64-bit value before the cast: 300 is reported, where a bare cast would
  // store 44.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= UINT8_MAX) {
    out = static_cast<uint8_t>(v->get<uint64_t>());
  } else {
    NumberOutOfRange(key, *v, "uint8");
  }
}

void FieldReader::Float(std::string_view key, double& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_number()) return Mismatch(key, *v, "float64");
  out = v->get<double>();
}

// Reads a number sent as a string, like "42", as Go does for fields tagged ",string". A bare
// number is an error here.
void FieldReader::UintAsText(std::string_view key, uint64_t& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) {
    return Keep(Error::New("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into uint64"));
  }
  const std::string& s = v->get_ref<const std::string&>();
  uint64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole string must be digits: "12x" stops early and fails on r.ptr, and a sign, a blank or
  // a value too large fails too. n is copied to out only after this.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return Keep(Error::New("json: invalid use of ,string struct tag, trying to unmarshal " + text::Quote(s) +
                           " into uint64"));
  }
  out = n;
}

void FieldReader::Bytes(std::string_view key, std::optional<std::string>& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Mismatch(key, *v, "[]uint8");
  auto d = Base64Decode(v->get_ref<const std::string&>());
  // Bad base64 is kept as an error and out is not touched.
  if (!d.ok()) return Keep(d.error());
  out = std::move(*d);
}

// The result has one entry per array element, so positions hold. ["a", null, 3] gives "a" and two
// empty strings, with one error for the 3.
void FieldReader::StringList(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_array()) return Mismatch(key, *v, "[]string");
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else if (e.is_null()) {
      list.emplace_back();
    } else {
      Mismatch(key, e, "string");
      list.emplace_back();
    }
  }
  out = std::move(list);
}

void FieldReader::StringMap(std::string_view key, std::map<std::string, std::string>& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_object()) return Mismatch(key, *v, "map[string]string");
  // Entries are added to what out already holds; it is not cleared first.
  for (const auto& [k, e] : v->items()) {
    if (e.is_string()) {
      out[k] = e.get<std::string>();
    } else if (e.is_null()) {
      // Indexing alone creates the key with an empty value if it is new. A value of a wrong type
      // is reported and its key is not added.
      out[k];
    } else {
      Mismatch(key, e, "string");
    }
  }
}

void FieldReader::Uint64List(std::string_view key, std::vector<uint64_t>& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_array()) return Mismatch(key, *v, "[]uint64");
  // Unlike StringMap, the old contents are replaced, but only once the value is known to be an
  // array.
  out.clear();
  for (const auto& e : *v) {
    if (e.is_number_unsigned()) {
      out.push_back(e.get<uint64_t>());
    } else {
      if (e.is_number()) {
        NumberOutOfRange(key, e, "uint64");
      } else if (!e.is_null()) {
        Mismatch(key, e, "uint64");
      }
      // A null or unusable element still takes its place as 0, so later elements keep their index.
      // Null is not reported as an error.
      out.push_back(0);
    }
  }
}

void FieldReader::AnyValue(std::string_view key, nlohmann::json& out) {
  const nlohmann::json* v = Find(key);
  if (v) out = *v;
}

void FieldReader::RawValue(std::string_view key, std::string& out) {
  // Uses FindMember, not Find, so an explicit null comes through as the text "null" and can be
  // told from a missing member.
  const nlohmann::json* v = FindMember(obj_, key);
  // The text is written anew from the parsed value, so the spacing and key order of the input are
  // not kept.
  if (v) out = v->dump();
}

}  // namespace bp::text
