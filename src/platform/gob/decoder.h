#pragma once
// A decoder for Go's encoding/gob streams, as the capture agent writes them: a sequence of
// messages, each a byte count and a type id, carrying type definitions and record values.
//
// The stream comes from a peer we do not control. Every count and length is checked against
// the bytes left in the current message before anything is allocated, a message is at most
// `kMaxMessageBytes`, values and types nest at most `kMaxDepth` levels, a connection may
// define at most `kMaxTypes` types in at most `kMaxTypeBytes`, and a slice or map kept in a
// record has at most `kMaxElements` entries (skipped ones are only bounded by the message),
// so memory stays within a small multiple of the message size. Any fault is returned as an Error with a clear text; the
// caller ends that connection. Nothing here throws or aborts on bad input.
//
// Records are decoded into plain C++ structs described by a `RecordType`: wire fields are
// matched to local fields by exact name, as Go does; wire fields with no local match are
// skipped whatever their kind; local fields the record lacks are left as they were. A wire
// kind the local field cannot hold (Go's rules: int only into signed, uint only into
// unsigned, string only into string, []byte only into bytes) is an error.
//
// One Decoder per connection: it owns that connection's type table. Not thread-safe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"

namespace bp::gob {

inline constexpr size_t kMaxMessageBytes = size_t{16} << 20;
inline constexpr int kMaxDepth = 100;
inline constexpr size_t kMaxTypes = 4096;
inline constexpr size_t kMaxTypeBytes = size_t{1} << 20;  // all type definitions of one stream
inline constexpr size_t kMaxElements = 65536;  // a decoded (not skipped) slice or map

// Reads up to `len` bytes into `buf`. Returns the number read (> 0), 0 at the end of the
// stream, or an error (passed through to the caller of Decode as it is).
using ReadFn = std::function<Result<size_t>(char* buf, size_t len)>;

// A ReadFn over fixed bytes, handing out at most `chunk` bytes per call (tests, fuzzing,
// benchmarks). The bytes must outlive the function.
ReadFn BytesReader(std::string_view bytes, size_t chunk = SIZE_MAX);

// What a local field holds, and so which wire kind it accepts.
enum class Local : uint8_t {
  kBool,         // wire bool
  kInt,          // wire int, range-checked to `bits`
  kUint,         // wire uint, range-checked to `bits`
  kFloat,        // wire float
  kString,       // wire string
  kBytes,        // wire []byte
  kText,         // wire interface: a concrete string or []byte is kept as text, any other
                 // concrete value is skipped and leaves the field as it was
  kStruct,       // wire struct (a pointer to a struct arrives as the struct)
  kStructSlice,  // wire slice of struct
  kBytesMap,     // wire map[string][]byte
};

struct RecordType;

// One decoded scalar, handed to a field's setter. `text` points into the message and is valid
// only during the call.
struct Scalar {
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view text{};
};

// A local field. The function pointers act on the record object the field belongs to:
// `set` for scalars, text and bytes; `child` gives the nested record to fill (kStruct: the
// member, made on first use; kStructSlice: a new element appended); `put` adds one map entry;
// `made` marks a slice or map as received (even empty), which Go distinguishes from nil.
struct Field {
  std::string_view name;
  Local kind = Local::kBool;
  uint8_t bits = 64;  // kInt and kUint: the local width
  const RecordType* elem = nullptr;  // kStruct and kStructSlice
  void (*set)(void* record, const Scalar& v) = nullptr;
  void* (*child)(void* record) = nullptr;
  void (*put)(void* record, std::string_view key, std::string_view value) = nullptr;
  void (*made)(void* record) = nullptr;
};

// A local struct type: its name (used in error texts) and fields.
struct RecordType {
  std::string_view name;
  std::vector<Field> fields;
};

// Field builders over a member pointer `M` of record type T, so descriptions stay
// declarative: gob::Uint<&Sample::Host>("Host").
namespace detail {
template <auto M>
struct MemberOf;
template <class T, class V, V T::*M>
struct MemberOf<M> {
  using Record = T;
  using Value = V;
  static V& Ref(void* r) { return static_cast<T*>(r)->*M; }
};
template <class V>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};
template <class V>
auto& Made(V& v) {
  if constexpr (IsOptional<V>::value) {
    if (!v) v.emplace();
    return *v;
  } else {
    return v;
  }
}
}  // namespace detail

template <auto M>
Field Bool(std::string_view name) {
  return Field{name, Local::kBool, 0, nullptr, [](void* r, const Scalar& v) { detail::MemberOf<M>::Ref(r) = v.b; }};
}
template <auto M>
Field Int(std::string_view name) {
  using V = typename detail::MemberOf<M>::Value;
  static_assert(std::is_integral_v<V> && std::is_signed_v<V>);
  return Field{name, Local::kInt, uint8_t(sizeof(V) * 8), nullptr,
               [](void* r, const Scalar& v) { detail::MemberOf<M>::Ref(r) = static_cast<V>(v.i); }};
}
template <auto M>
Field Uint(std::string_view name) {
  using V = typename detail::MemberOf<M>::Value;
  static_assert(std::is_integral_v<V> && std::is_unsigned_v<V>);
  return Field{name, Local::kUint, uint8_t(sizeof(V) * 8), nullptr,
               [](void* r, const Scalar& v) { detail::MemberOf<M>::Ref(r) = static_cast<V>(v.u); }};
}
template <auto M>
Field Float(std::string_view name) {
  return Field{name, Local::kFloat, 64, nullptr, [](void* r, const Scalar& v) { detail::MemberOf<M>::Ref(r) = v.f; }};
}
// kString, kBytes and kText into a std::string or std::optional<std::string> member.
template <auto M>
Field Text(std::string_view name, Local kind) {
  return Field{name, kind, 0, nullptr,
               [](void* r, const Scalar& v) { detail::Made(detail::MemberOf<M>::Ref(r)).assign(v.text); }};
}
template <auto M>
Field String(std::string_view name) { return Text<M>(name, Local::kString); }
template <auto M>
Field Bytes(std::string_view name) { return Text<M>(name, Local::kBytes); }
// A nested struct member (T or std::optional<T>) described by `type`.
template <auto M>
Field Struct(std::string_view name, const RecordType* type) {
  Field f{name, Local::kStruct, 0, type};
  f.child = [](void* r) -> void* { return &detail::Made(detail::MemberOf<M>::Ref(r)); };
  return f;
}
// A std::vector<T> or std::optional<std::vector<T>> member whose elements `type` describes.
template <auto M>
Field StructSlice(std::string_view name, const RecordType* type) {
  Field f{name, Local::kStructSlice, 0, type};
  f.child = [](void* r) -> void* { return &detail::Made(detail::MemberOf<M>::Ref(r)).emplace_back(); };
  f.made = [](void* r) { detail::Made(detail::MemberOf<M>::Ref(r)); };
  return f;
}
// A std::map<std::string, std::string> (or optional of one) member.
template <auto M>
Field BytesMap(std::string_view name) {
  Field f{name, Local::kBytesMap};
  f.put = [](void* r, std::string_view k, std::string_view v) {
    detail::Made(detail::MemberOf<M>::Ref(r)).insert_or_assign(std::string(k), std::string(v));
  };
  f.made = [](void* r) { detail::Made(detail::MemberOf<M>::Ref(r)); };
  return f;
}

class Decoder {
 public:
  explicit Decoder(ReadFn read, size_t max_message = kMaxMessageBytes);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads messages until the next record value, taking in the type definitions before it,
  // and decodes that value into `record`, an object of the struct `type` describes. At the
  // end of the stream between records the error text is "EOF"; a stream that ends inside a
  // message, or after type definitions with no value, gives "unexpected EOF". After an error
  // the stream position is unknown: the decoder must not be used again.
  Error Decode(const RecordType& type, void* record);

  // The number of type definitions received on this stream.
  size_t type_count() const;

  // The bytes the decoder's buffers hold between records (the read-ahead and the buffer of
  // messages too long for it).
  size_t buffered_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bp::gob
