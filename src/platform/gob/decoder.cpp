#include "platform/gob/decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace bp::gob {
namespace {

// Go's predefined type ids; user types are numbered from kFirstUserId on.
enum : int64_t {
  kIdBool = 1,
  kIdInt = 2,
  kIdUint = 3,
  kIdFloat = 4,
  kIdBytes = 5,
  kIdString = 6,
  kIdComplex = 7,
  kIdInterface = 8,
  kFirstUserId = 64,
};

enum class WireKind : uint8_t { kArray, kSlice, kStruct, kMap, kGobEncoder, kBinaryMarshaler, kTextMarshaler };

struct WireField {
  std::string name;
  int64_t id = 0;
};

struct WireType {
  WireKind kind = WireKind::kStruct;
  std::string name;
  int64_t elem = 0;  // array, slice, map
  int64_t key = 0;   // map
  int64_t len = 0;   // array
  std::vector<WireField> fields;  // struct
};

constexpr size_t kReadChunk = 64 * 1024;
// A message buffer up to this size is kept for the next message; a larger one, grown for one
// rare big message, is given back once that message is decoded, so a single 16 MiB message does
// not cost its size for the rest of the connection.
constexpr size_t kKeptMessageBuffer = 256 * 1024;

const char* BuiltinName(int64_t id) {
  switch (id) {
    case kIdBool: return "bool";
    case kIdInt: return "int";
    case kIdUint: return "uint";
    case kIdFloat: return "float64";
    case kIdBytes: return "[]uint8";
    case kIdString: return "string";
    case kIdComplex: return "complex128";
    case kIdInterface: return "interface";
    default: return nullptr;
  }
}

std::string LocalName(const Field& f) {
  switch (f.kind) {
    case Local::kBool: return "bool";
    case Local::kInt: return "int" + std::to_string(f.bits);
    case Local::kUint: return "uint" + std::to_string(f.bits);
    case Local::kFloat: return "float64";
    case Local::kString: return "string";
    case Local::kBytes: return "[]uint8";
    case Local::kText: return "interface {}";
    case Local::kStruct: return std::string(f.elem->name);
    case Local::kStructSlice: return "[]" + std::string(f.elem->name);
    case Local::kBytesMap: return "map[string][]uint8";
  }
  return "?";
}

// The unread rest of one message.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
  size_t left() const { return size_t(end - p); }
};

}  // namespace

ReadFn BytesReader(std::string_view bytes, size_t chunk) {
  auto pos = std::make_shared<size_t>(0);
  if (chunk == 0) chunk = 1;
  return [bytes, chunk, pos](char* buf, size_t len) -> Result<size_t> {
    size_t n = std::min({len, chunk, bytes.size() - *pos});
    std::memcpy(buf, bytes.data() + *pos, n);
    *pos += n;
    return n;
  };
}

struct Decoder::Impl {
  // One local field (or none) per wire field of a wire struct, with the plans of nested records.
  struct Plan;
  struct Slot {
    const Field* local = nullptr;
    int64_t wire_id = 0;
    Plan* child = nullptr;
  };
  struct Plan {
    std::vector<Slot> slots;
  };

  ReadFn read;
  size_t max_message;
  std::vector<uint8_t> in;  // read-ahead from the source
  size_t in_pos = 0, in_end = 0;
  std::vector<uint8_t> big;  // a message that did not fit the read-ahead
  std::unordered_map<int64_t, WireType> types;
  size_t type_bytes = 0;  // encoded size of the definitions in `types`
  std::map<std::pair<int64_t, const RecordType*>, std::unique_ptr<Plan>> plans;
  Error err;

  bool Fail(std::string text) {
    if (!err) err = Error::New("gob: " + std::move(text));
    return false;
  }
  bool Truncated() {
    if (!err) err = Error::New("unexpected EOF");
    return false;
  }

  // ---- the byte stream

  // Refills the read-ahead; false at the end of the stream (err stays clear) or on an error.
  bool Fill() {
    in_pos = in_end = 0;
    Result<size_t> r = read(reinterpret_cast<char*>(in.data()), in.size());
    if (!r.ok()) {
      err = r.error();
      return false;
    }
    in_end = std::min(*r, in.size());
    return in_end > 0;
  }

  // 1: a message is in `msg`; 0: the stream ended cleanly before a message; -1: an error.
  int NextMessage(Cursor& msg) {
    for (;;) {
      if (in_pos == in_end && !Fill()) return err ? -1 : 0;
      uint8_t first = in[in_pos++];
      uint64_t n = first;
      if (first > 0x7f) {
        int width = -int(int8_t(first));
        if (width > 8) return Fail("encoded unsigned integer out of range"), -1;
        n = 0;
        for (int i = 0; i < width; i++) {
          if (in_pos == in_end && !Fill()) return err ? -1 : (Truncated(), -1);
          n = n << 8 | in[in_pos++];
        }
      }
      if (n > max_message) {
        return Fail("message of " + std::to_string(n) + " bytes is over the limit of " + std::to_string(max_message) +
                    " bytes"),
               -1;
      }
      if (n == 0) continue;  // Go's decoder passes over empty messages too
      if (in_end - in_pos >= n) {
        msg = Cursor{in.data() + in_pos, in.data() + in_pos + n};
        in_pos += n;
        return 1;
      }
      // Assemble the message, growing the buffer only as bytes really arrive, so that a
      // claimed length costs nothing until it is sent.
      size_t have = in_end - in_pos;
      if (big.size() < std::min<size_t>(n, std::max(have, kReadChunk))) big.resize(std::min<size_t>(n, std::max(have, kReadChunk)));
      std::memcpy(big.data(), in.data() + in_pos, have);
      in_pos = in_end = 0;
      while (have < n) {
        if (have == big.size()) big.resize(std::min<size_t>(n, big.size() * 2));
        size_t want = std::min<size_t>(n, big.size()) - have;  // never past this message
        Result<size_t> r = read(reinterpret_cast<char*>(big.data() + have), want);
        if (!r.ok()) {
          err = r.error();
          return -1;
        }
        if (*r == 0) return Truncated(), -1;
        have += std::min(*r, want);
      }
      msg = Cursor{big.data(), big.data() + n};
      return 1;
    }
  }

  // ---- scalars within a message

  bool Uint(Cursor& c, uint64_t& v) {
    // Set on failure too: the ThreadSanitizer build inlines this differently, and g++ 12 then
    // sees the callers' locals as possibly unset.
    v = 0;
    if (c.p == c.end) return Truncated();
    uint8_t b = *c.p++;
    if (b <= 0x7f) {
      v = b;
      return true;
    }
    int width = -int(int8_t(b));
    if (width > 8) return Fail("encoded unsigned integer out of range");
    if (c.left() < size_t(width)) return Truncated();
    uint64_t x = 0;
    for (int i = 0; i < width; i++) x = x << 8 | *c.p++;
    v = x;
    return true;
  }
  bool Int(Cursor& c, int64_t& v) {
    uint64_t u;
    if (!Uint(c, u)) return false;
    v = (u & 1) ? ~int64_t(u >> 1) : int64_t(u >> 1);
    return true;
  }
  bool Float(Cursor& c, double& v) {
    uint64_t u;
    if (!Uint(c, u)) return false;
    v = std::bit_cast<double>(__builtin_bswap64(u));
    return true;
  }
  // A length or count that must fit the rest of the message, each unit taking at least
  // `unit` bytes.
  bool Count(Cursor& c, uint64_t& n, size_t unit, const char* what) {
    if (!Uint(c, n)) return false;
    if (n > c.left() / unit) return Fail(std::string(what) + " " + std::to_string(n) + " exceeds the " +
                                         std::to_string(c.left()) + " bytes left in the message");
    return true;
  }
  bool Bytes(Cursor& c, std::string_view& v, const char* what) {
    uint64_t n;
    if (!Count(c, n, 1, what)) return false;
    v = std::string_view(reinterpret_cast<const char*>(c.p), n);
    c.p += n;
    return true;
  }

  // ---- type definitions

  // Walks the fields of a struct value laid out by the encoder's own types: `on(field)`
  // reads one field; unknown field numbers are refused.
  template <class On>
  bool Fields(Cursor& c, int count, On on) {
    int64_t field = -1;
    for (;;) {
      uint64_t delta;
      if (!Uint(c, delta)) return false;
      if (delta == 0) return true;
      if (delta > uint64_t(count - 1 - field)) return Fail("bad data: field numbers out of bounds");
      field += int64_t(delta);
      if (!on(int(field))) return false;
    }
  }
  bool Common(Cursor& c, WireType& t) {
    return Fields(c, 2, [&](int f) {
      if (f == 0) {
        std::string_view name;
        if (!Bytes(c, name, "type name length")) return false;
        t.name.assign(name);
        return true;
      }
      int64_t id;
      return Int(c, id);
    });
  }

  bool Define(int64_t id, Cursor& c) {
    if (id < kFirstUserId || types.count(id)) return Fail("duplicate type received");
    if (types.size() >= kMaxTypes) return Fail("more than " + std::to_string(kMaxTypes) + " types on one stream");
    WireType t;
    int kinds = 0;
    const uint8_t* start = c.p;
    bool ok = Fields(c, 7, [&](int f) {
      kinds++;
      t.kind = WireKind(f);
      switch (t.kind) {
        case WireKind::kArray:
          return Fields(c, 3, [&](int g) { return g == 0 ? Common(c, t) : Int(c, g == 1 ? t.elem : t.len); });
        case WireKind::kSlice:
          return Fields(c, 2, [&](int g) { return g == 0 ? Common(c, t) : Int(c, t.elem); });
        case WireKind::kMap:
          return Fields(c, 3, [&](int g) { return g == 0 ? Common(c, t) : Int(c, g == 1 ? t.key : t.elem); });
        case WireKind::kStruct:
          return Fields(c, 2, [&](int g) {
            if (g == 0) return Common(c, t);
            // A field entry takes at least 6 bytes: a name of one byte and an id.
            uint64_t n;
            if (!Count(c, n, 6, "field count")) return false;
            if (n > (kMaxTypeBytes - type_bytes) / 6) return TypesTooLarge();
            t.fields.resize(n);
            for (WireField& wf : t.fields) {
              bool good = Fields(c, 2, [&](int h) {
                if (h == 1) return Int(c, wf.id);
                std::string_view name;
                if (!Bytes(c, name, "field name length")) return false;
                wf.name.assign(name);
                return true;
              });
              if (!good) return false;
            }
            return true;
          });
        default:  // the three marshaler kinds carry only their common part
          return Fields(c, 1, [&](int) { return Common(c, t); });
      }
    });
    if (!ok) return false;
    type_bytes += size_t(c.p - start);
    if (type_bytes > kMaxTypeBytes) return TypesTooLarge();
    if (kinds != 1) return Fail("bad data: type definition " + std::to_string(id) + " has " + std::to_string(kinds) + " kinds");
    types.emplace(id, std::move(t));
    return true;
  }

  bool TypesTooLarge() {
    return Fail("type definitions on one stream take more than " + std::to_string(kMaxTypeBytes) + " bytes");
  }

  const WireType* Find(int64_t id) {
    auto it = types.find(id);
    return it == types.end() ? nullptr : &it->second;
  }
  std::string RemoteName(int64_t id) {
    if (const char* b = BuiltinName(id)) return b;
    const WireType* t = Find(id);
    return t ? (t->name.empty() ? "type " + std::to_string(id) : t->name) : "undefined type " + std::to_string(id);
  }

  // ---- matching wire structs to local records

  // The plan for decoding values of wire struct `id` into `local`, made and checked on first
  // use as Go compiles its decoders: a matched field of the wrong kind is an error even if
  // this value leaves it out.
  Plan* PlanFor(int64_t id, const RecordType* local, int depth) {
    auto key = std::make_pair(id, local);
    if (auto it = plans.find(key); it != plans.end()) return it->second.get();
    if (depth > kMaxDepth) return Fail("types nest deeper than " + std::to_string(kMaxDepth) + " levels"), nullptr;
    const WireType* wire = Find(id);
    if (!wire || wire->kind != WireKind::kStruct) {
      return Fail("decoding into local type " + std::string(local->name) + ", received remote type " + RemoteName(id)),
             nullptr;
    }
    Plan* plan = plans.emplace(key, std::make_unique<Plan>()).first->second.get();
    plan->slots.resize(wire->fields.size());
    for (size_t i = 0; i < wire->fields.size(); i++) {
      const WireField& wf = wire->fields[i];
      Slot& slot = plan->slots[i];
      slot.wire_id = wf.id;
      for (const Field& f : local->fields) {
        if (f.name == wf.name) {
          slot.local = &f;
          break;
        }
      }
      if (!slot.local) continue;
      const Field& f = *slot.local;
      int64_t child_id = 0;
      if (!Compatible(f, wf.id, child_id)) {
        return Fail("wrong type (" + LocalName(f) + ") for received field " + wire->name + "." + wf.name), nullptr;
      }
      if (child_id) {
        slot.child = PlanFor(child_id, f.elem, depth + 1);
        if (!slot.child) return nullptr;
      }
    }
    return plan;
  }

  // Go's compatibility rules for the kinds a local field may hold. `child` gets the wire
  // struct whose plan the field needs, if any.
  bool Compatible(const Field& f, int64_t id, int64_t& child) {
    const WireType* t = Find(id);
    switch (f.kind) {
      case Local::kBool: return id == kIdBool;
      case Local::kInt: return id == kIdInt;
      case Local::kUint: return id == kIdUint;
      case Local::kFloat: return id == kIdFloat;
      case Local::kString: return id == kIdString;
      case Local::kBytes: return id == kIdBytes;
      case Local::kText: return id == kIdInterface;
      case Local::kStruct:
        child = id;
        return t && t->kind == WireKind::kStruct;
      case Local::kStructSlice: {
        if (!t || t->kind != WireKind::kSlice) return false;
        const WireType* e = Find(t->elem);
        child = t->elem;
        return e && e->kind == WireKind::kStruct;
      }
      case Local::kBytesMap:
        return t && t->kind == WireKind::kMap && t->key == kIdString && t->elem == kIdBytes;
    }
    return false;
  }

  // ---- values

  bool Deep(int depth) {
    if (depth <= kMaxDepth) return true;
    return Fail("values nest deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  bool Struct(Cursor& c, const Plan& plan, void* obj, int depth) {
    if (!Deep(depth)) return false;
    int64_t field = -1;
    const int64_t count = int64_t(plan.slots.size());
    for (;;) {
      uint64_t delta;
      if (!Uint(c, delta)) return false;
      if (delta == 0) return true;
      if (delta > uint64_t(count - 1 - field)) return Fail("bad data: field numbers out of bounds");
      field += int64_t(delta);
      const Slot& s = plan.slots[size_t(field)];
      if (!s.local) {
        if (!Skip(c, s.wire_id, depth + 1)) return false;
        continue;
      }
      if (!Value(c, s, obj, depth)) return false;
    }
  }

  // A slice or map element costs far more in memory than its 1 or 2 bytes on the wire.
  bool Kept(uint64_t n) {
    if (n <= kMaxElements) return true;
    return Fail(std::to_string(n) + " elements are over the limit of " + std::to_string(kMaxElements) +
                " for a slice or map");
  }

  // Go's text for a value too wide for its local field.
  bool OutOfRange(const Field& f) {
    if (!err) err = Error::New("value for \"" + std::string(f.name) + "\" out of range");
    return false;
  }

  bool Value(Cursor& c, const Slot& s, void* obj, int depth) {
    const Field& f = *s.local;
    Scalar v;
    switch (f.kind) {
      case Local::kBool:
        if (!Uint(c, v.u)) return false;
        v.b = v.u != 0;
        break;
      case Local::kInt:
        if (!Int(c, v.i)) return false;
        if (f.bits < 64) {
          int64_t lim = int64_t(1) << (f.bits - 1);
          if (v.i < -lim || v.i >= lim) return OutOfRange(f);
        }
        break;
      case Local::kUint:
        if (!Uint(c, v.u)) return false;
        if (f.bits < 64 && (v.u >> f.bits) != 0) return OutOfRange(f);
        break;
      case Local::kFloat:
        if (!Float(c, v.f)) return false;
        break;
      case Local::kString:
      case Local::kBytes:
        if (!Bytes(c, v.text, f.kind == Local::kString ? "string length" : "byte slice length")) return false;
        break;
      case Local::kText: {
        bool have = false;
        if (!Interface(c, depth + 1, &v.text, &have)) return false;
        if (!have) return true;
        break;
      }
      case Local::kStruct:
        return Struct(c, *s.child, f.child(obj), depth + 1);
      case Local::kStructSlice: {
        uint64_t n;
        if (!Count(c, n, 1, "slice length") || !Kept(n)) return false;
        f.made(obj);
        for (uint64_t i = 0; i < n; i++) {
          if (!Struct(c, *s.child, f.child(obj), depth + 1)) return false;
        }
        return true;
      }
      case Local::kBytesMap: {
        uint64_t n;
        if (!Count(c, n, 2, "map size") || !Kept(n)) return false;
        f.made(obj);
        for (uint64_t i = 0; i < n; i++) {
          std::string_view k, e;
          if (!Bytes(c, k, "string length") || !Bytes(c, e, "byte slice length")) return false;
          f.put(obj, k, e);
        }
        return true;
      }
    }
    f.set(obj, v);
    return true;
  }

  // An interface value: the concrete type's name (empty for nil), type definitions the
  // encoder may put inline here, the concrete type id, then the value behind a byte count.
  // With `text` set, a concrete string or []byte is handed back in it; every other value is
  // passed over by its byte count.
  bool Interface(Cursor& c, int depth, std::string_view* text, bool* have) {
    if (!Deep(depth)) return false;
    std::string_view name;
    if (!Bytes(c, name, "interface type name length")) return false;
    if (name.empty()) return true;  // nil
    // Go's encoder flushes what it has of the record as a message when it must define the
    // concrete type here, so the value goes on in the next message; a definition written
    // inside an enclosing interface value is followed by a byte count instead.
    int64_t id;
    for (;;) {
      if (c.left() == 0) {
        int got = NextMessage(c);
        if (got <= 0) return got == 0 ? Truncated() : false;
      }
      if (!Int(c, id)) return false;
      if (id >= 0) break;
      if (id == INT64_MIN) return Fail("bad data: type id out of range");
      if (!Define(-id, c)) return false;
      uint64_t skip;
      if (c.left() > 0 && !Uint(c, skip)) return false;
    }
    uint64_t n;
    if (!Count(c, n, 1, "interface value length")) return false;
    Cursor value{c.p, c.p + n};
    c.p += n;
    if (!text || (id != kIdString && id != kIdBytes)) return true;
    uint64_t delta;
    if (!Uint(value, delta)) return false;
    if (delta != 0) return Fail("decode: corrupted data: non-zero delta for singleton");
    if (!Bytes(value, *text, "string length")) return false;
    if (value.left() != 0) return Fail("bad data: interface value longer than its content");
    *have = true;
    return true;
  }

  // Passes over one value of wire type `id`.
  bool Skip(Cursor& c, int64_t id, int depth) {
    if (!Deep(depth)) return false;
    uint64_t u;
    std::string_view bytes;
    switch (id) {
      case kIdBool:
      case kIdInt:
      case kIdUint:
      case kIdFloat:
        return Uint(c, u);
      case kIdBytes:
      case kIdString:
        return Bytes(c, bytes, "byte length");
      case kIdComplex:
        return Uint(c, u) && Uint(c, u);
      case kIdInterface:
        return Interface(c, depth, nullptr, nullptr);
      default:
        break;
    }
    const WireType* t = Find(id);
    if (!t) return Fail("bad data: undefined type " + std::to_string(id));
    switch (t->kind) {
      case WireKind::kArray:
      case WireKind::kSlice: {
        uint64_t n;
        if (!Count(c, n, 1, "array or slice length")) return false;
        if (t->kind == WireKind::kArray && n != uint64_t(t->len)) return Fail("length mismatch in ignoreArray");
        int64_t elem = t->elem;
        for (uint64_t i = 0; i < n; i++) {
          if (!Skip(c, elem, depth + 1)) return false;
        }
        return true;
      }
      case WireKind::kMap: {
        uint64_t n;
        if (!Count(c, n, 2, "map size")) return false;
        int64_t key = t->key, elem = t->elem;
        for (uint64_t i = 0; i < n; i++) {
          if (!Skip(c, key, depth + 1) || !Skip(c, elem, depth + 1)) return false;
        }
        return true;
      }
      case WireKind::kStruct: {
        int64_t field = -1;
        const WireType& st = *t;  // stays valid: skipping defines types only inside interfaces, which
                                  // insert into the table but never move a stored element
        const int64_t count = int64_t(st.fields.size());
        for (;;) {
          uint64_t delta;
          if (!Uint(c, delta)) return false;
          if (delta == 0) return true;
          if (delta > uint64_t(count - 1 - field)) return Fail("bad data: field numbers out of bounds");
          field += int64_t(delta);
          if (!Skip(c, st.fields[size_t(field)].id, depth + 1)) return false;
        }
      }
      default:  // GobEncoder, BinaryMarshaler, TextMarshaler: a byte string
        return Bytes(c, bytes, "encoded value length");
    }
  }

  Error Decode(const RecordType& type, void* record) {
    Error e = DecodeRecord(type, record);
    if (big.capacity() > kKeptMessageBuffer) std::vector<uint8_t>().swap(big);
    return e;
  }

  Error DecodeRecord(const RecordType& type, void* record) {
    if (err) return err;
    bool defined = false;
    for (;;) {
      Cursor c{};
      int got = NextMessage(c);
      if (got < 0) return err;
      if (got == 0) return err = Error::New(defined ? "unexpected EOF" : "EOF");
      int64_t id;
      if (!Int(c, id)) return err;
      if (id < 0) {
        if (id == INT64_MIN) return Fail("bad data: type id out of range"), err;
        if (!Define(-id, c)) return err;
        if (c.left() != 0) return Fail("extra data in buffer"), err;
        defined = true;
        continue;
      }
      const Plan* plan = PlanFor(id, &type, 1);
      if (!plan) return err;
      if (!Matches(id, type)) return err;
      if (!Struct(c, *plan, record, 1)) return err;
      if (c.left() != 0) return Fail("extra data after the record"), err;
      return Error();
    }
  }

  // Go refuses a top-level struct that shares no field name with the local one.
  bool Matches(int64_t id, const RecordType& type) {
    const WireType& wire = *Find(id);
    if (wire.fields.empty() || type.fields.empty()) return true;
    for (const Slot& s : plans[{id, &type}]->slots) {
      if (s.local) return true;
    }
    return Fail("type mismatch: no fields matched compiling decoder for " + std::string(type.name));
  }
};

Decoder::Decoder(ReadFn read, size_t max_message) : impl_(std::make_unique<Impl>()) {
  impl_->read = std::move(read);
  impl_->max_message = max_message;
  impl_->in.resize(kReadChunk);
}

Decoder::~Decoder() = default;

Error Decoder::Decode(const RecordType& type, void* record) { return impl_->Decode(type, record); }

size_t Decoder::type_count() const { return impl_->types.size(); }

size_t Decoder::buffered_bytes() const { return impl_->in.capacity() + impl_->big.capacity(); }

}  // namespace bp::gob
