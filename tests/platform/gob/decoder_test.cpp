// The gob decoder against streams Go's own encoder wrote (tests/testdata/gob, made by
// tests/peers/gob_writer; see make.sh there), and against those streams cut or corrupted.
#include "platform/gob/decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace bp::gob {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(BP_TESTDATA_DIR) + "/gob/" + name + ".bin", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in) ADD_FAILURE() << "missing fixture " << name;
  return ss.str();
}

// A local record with some of the capture agent's fields, in another order, so the rest of
// every wire record must be skipped.
struct Rule {
  std::string Id;
  std::string Message;
  bool operator==(const Rule&) const = default;
};
struct Err {
  int64_t Code = 0;
  std::string Message;
  bool operator==(const Err&) const = default;
};
struct Rec {
  std::optional<std::string> Text;
  uint64_t Query = 0;
  std::string Database;
  uint64_t Host = 0;
  uint32_t Ts = 0;
  double Latency = 0;
  bool Truncated = false;
  uint32_t SampleWarnings = 0;
  std::optional<std::string> Plan;
  std::optional<std::vector<Rule>> FailedRules;
  std::optional<Err> ExplainError;
  std::optional<std::map<std::string, std::string>> Internal;
};

const RecordType kRule{"Rule", {String<&Rule::Id>("Id"), String<&Rule::Message>("Message")}};
const RecordType kErr{"Err", {Int<&Err::Code>("Code"), String<&Err::Message>("Message")}};
const RecordType kRec{"Rec",
                      {Bytes<&Rec::Text>("Text"), Uint<&Rec::Query>("Query"), String<&Rec::Database>("Database"),
                       Uint<&Rec::Host>("Host"), Uint<&Rec::Ts>("Ts"), Float<&Rec::Latency>("Latency"),
                       Bool<&Rec::Truncated>("Truncated"),
                       Uint<&Rec::SampleWarnings>("SampleWarnings"), Text<&Rec::Plan>("Plan", Local::kText),
                       StructSlice<&Rec::FailedRules>("FailedRules", &kRule),
                       Struct<&Rec::ExplainError>("ExplainError", &kErr), BytesMap<&Rec::Internal>("Internal")}};

// Decodes every record of `bytes`; returns them and the error that ended the stream.
std::pair<std::vector<Rec>, std::string> DecodeAll(std::string_view bytes, size_t chunk = SIZE_MAX,
                                                   size_t max_message = kMaxMessageBytes) {
  Decoder dec(BytesReader(bytes, chunk), max_message);
  std::vector<Rec> out;
  for (;;) {
    Rec r;
    Error err = dec.Decode(kRec, &r);
    if (err) return {out, err.message()};
    out.push_back(std::move(r));
    if (out.size() > 10000) return {out, "runaway"};
  }
}

TEST(GobDecoder, ReadsGoRecordsAndEndsWithEOF) {
  std::string bytes = Fixture("basic");
  auto [recs, err] = DecodeAll(bytes);
  EXPECT_EQ(err, "EOF");
  ASSERT_EQ(recs.size(), 2u);
  const Rec& a = recs[0];
  EXPECT_EQ(a.Query, 0x900150983cd24fb0u);
  EXPECT_EQ(a.Database, "shop");
  EXPECT_EQ(a.Host, 123u);
  EXPECT_EQ(a.Ts, 1700000000u);
  EXPECT_EQ(a.Latency, 0.25);
  EXPECT_EQ(a.Text, "abc");
  EXPECT_FALSE(a.Plan);
  EXPECT_FALSE(a.FailedRules);  // never sent: stays never made
  EXPECT_FALSE(a.ExplainError);
  EXPECT_FALSE(a.Internal);
  const Rec& b = recs[1];
  EXPECT_EQ(b.Plan, "plan-text");
  EXPECT_EQ(b.FailedRules, (std::vector<Rule>{{"r1", "m"}}));
  EXPECT_EQ(b.ExplainError, (Err{-13, "x"}));
  EXPECT_EQ(b.Internal, (std::map<std::string, std::string>{{"collection", "orders"}}));
  EXPECT_EQ(b.Latency, 1.5);

  // The same stream handed over in small pieces decodes the same.
  for (size_t chunk : {1, 2, 3, 5, 7, 64}) {
    auto [split, split_err] = DecodeAll(bytes, chunk);
    EXPECT_EQ(split_err, "EOF") << chunk;
    ASSERT_EQ(split.size(), 2u) << chunk;
    EXPECT_EQ(split[1].Internal, b.Internal) << chunk;
    EXPECT_EQ(split[0].Query, a.Query) << chunk;
  }
}

TEST(GobDecoder, ZeroValuesEmptyMapsAndWideValues) {
  auto [recs, err] = DecodeAll(Fixture("all-kinds"));
  EXPECT_EQ(err, "EOF");
  ASSERT_EQ(recs.size(), 3u);
  const Rec& full = recs[0];
  EXPECT_EQ(full.Query, ~uint64_t{0});
  EXPECT_EQ(full.Host, uint64_t{1} << 40);
  EXPECT_EQ(full.Ts, ~uint32_t{0});
  EXPECT_EQ(full.Latency, -2.5e-7);
  EXPECT_EQ(full.Text, std::string("find\0\xff", 6));
  EXPECT_TRUE(full.Truncated);
  EXPECT_EQ(full.Plan, "{\"stage\":\"IXSCAN\"}");  // a []byte plan is text too
  EXPECT_EQ(full.FailedRules, (std::vector<Rule>{{"r1", "first"}, {"r2", ""}}));
  EXPECT_EQ(full.ExplainError, (Err{INT64_MAX, "long"}));

  // A record of zero values leaves everything as it was.
  Rec zero = recs[1];
  EXPECT_EQ(zero.Query, 0u);
  EXPECT_FALSE(zero.Text || zero.Plan || zero.FailedRules || zero.ExplainError || zero.Internal);

  // An empty non-nil map and a zero struct behind a pointer arrive as made; an empty slice is
  // not sent at all.
  const Rec& empty = recs[2];
  EXPECT_EQ(empty.Internal, (std::map<std::string, std::string>{}));
  EXPECT_EQ(empty.ExplainError, Err{});
  EXPECT_FALSE(empty.FailedRules);
}

TEST(GobDecoder, SkipsUnknownFieldsOfEveryKind) {
  // Nested struct, map, interfaces holding structs (whose definitions Go writes mid-record),
  // time.Time (GobEncoder), []int, [2]int, complex128, net.IP (TextMarshaler), *url.URL
  // (BinaryMarshaler) and a 20-deep recursive struct, among the known fields in another order.
  auto [recs, err] = DecodeAll(Fixture("unknown"));
  EXPECT_EQ(err, "EOF");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Query, 77u);
  EXPECT_EQ(recs[0].Database, "shop");
  EXPECT_EQ(recs[0].Text, "abc");
  EXPECT_TRUE(recs[0].Truncated);
  EXPECT_EQ(recs[0].Internal, (std::map<std::string, std::string>{{"find", "{}"}}));
  EXPECT_FALSE(recs[0].Plan);  // a plan of a struct type is passed over
  EXPECT_EQ(recs[1].Plan, "text-plan");
  EXPECT_EQ(recs[1].Query, 78u);
}

TEST(GobDecoder, RefusesKindsTheRecordCannotHold) {
  struct Case {
    const char* fixture;
    const char* error;
  } cases[] = {
      {"mismatch-host", "gob: wrong type (uint64) for received field HostInt.Host"},
      {"mismatch-ts", "gob: wrong type (uint32) for received field TsString.Ts"},
      {"mismatch-text", "gob: wrong type ([]uint8) for received field TextString.Text"},
      {"mismatch-database", "gob: wrong type (string) for received field DatabaseBytes.Database"},
      {"mismatch-plan", "gob: wrong type (interface {}) for received field PlanString.Plan"},
      {"mismatch-truncated", "gob: wrong type (bool) for received field TruncatedUint.Truncated"},
      {"mismatch-internal", "gob: wrong type (map[string][]uint8) for received field InternalStrings.Internal"},
      {"mismatch-rules", "gob: wrong type ([]Rule) for received field FailedRulesStrings.FailedRules"},
      {"mismatch-explain", "gob: wrong type (Err) for received field ExplainErrorInt.ExplainError"},
      {"mismatch-code", "gob: wrong type (int64) for received field struct { Code uint64 }.Code"},
      {"overflow-ts", "value for \"Ts\" out of range"},
      {"overflow-warnings", "value for \"SampleWarnings\" out of range"},
  };
  for (const Case& c : cases) {
    auto [recs, err] = DecodeAll(Fixture(c.fixture));
    EXPECT_EQ(err, c.error) << c.fixture;
    EXPECT_TRUE(recs.empty()) << c.fixture;
  }
  // The widest value that fits is taken.
  auto [fits, err] = DecodeAll(Fixture("fits-ts"));
  EXPECT_EQ(err, "EOF");
  ASSERT_EQ(fits.size(), 1u);
  EXPECT_EQ(fits[0].Ts, 0xffffffffu);
}

// The offsets where messages end, read from the framing.
std::vector<size_t> MessageEnds(std::string_view s) {
  std::vector<size_t> ends;
  size_t i = 0;
  while (i < s.size()) {
    uint64_t n = uint8_t(s[i++]);
    if (n > 0x7f) {
      int w = -int(int8_t(n));
      n = 0;
      while (w--) n = n << 8 | uint8_t(s[i++]);
    }
    i += n;
    ends.push_back(i);
  }
  return ends;
}

TEST(GobDecoder, EveryCutOfAStreamEndsWithEOFOrUnexpectedEOF) {
  // basic: 5 type definitions, then the two values; a stream may end cleanly only before a
  // message that is not preceded by unanswered type definitions.
  std::string bytes = Fixture("basic");
  std::vector<size_t> ends = MessageEnds(bytes);
  ASSERT_EQ(ends.size(), 7u);
  ASSERT_EQ(ends.back(), bytes.size());
  const size_t first_value = ends[5], second_value = ends[6];
  for (size_t cut = 0; cut <= bytes.size(); cut++) {
    auto [recs, err] = DecodeAll(std::string_view(bytes).substr(0, cut), 3);
    size_t want_recs = cut >= second_value ? 2 : cut >= first_value ? 1 : 0;
    bool clean = cut == 0 || cut == first_value || cut == second_value;
    EXPECT_EQ(recs.size(), want_recs) << cut;
    EXPECT_EQ(err, clean ? "EOF" : "unexpected EOF") << cut;
  }
}

TEST(GobDecoder, RefusesCorruptOrOversizedMessages) {
  std::string basic = Fixture("basic");
  std::vector<size_t> ends = MessageEnds(basic);
  std::string types = basic.substr(0, ends[4]);
  std::string value = basic.substr(ends[4], ends[5] - ends[4]);  // 24 ff82 01 f8 <8> 01 04 "shop" ...
  ASSERT_EQ(value.substr(0, 3), "\x24\xff\x82");
  auto patched = [&](size_t at, std::string with) {
    std::string v = value;
    v.replace(at, with.size(), with);
    return types + v;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
    size_t max_message = kMaxMessageBytes;
    size_t records = 0;
  } cases[] = {
      {"length over the cap", std::string("\xfc\x01\x00\x00\x01", 5),
       "gob: message of 16777217 bytes is over the limit of 16777216 bytes"},
      {"length over a lower cap", basic, "gob: message of 269 bytes is over the limit of 64 bytes", 64},
      // basic's largest message (its first) has 269 bytes: the cap itself is allowed.
      {"length one over a lower cap", basic, "gob: message of 269 bytes is over the limit of 268 bytes", 268},
      {"length at a lower cap", basic, "EOF", 269, 2},
      {"nine-byte uint", std::string("\xf7\x01", 2), "gob: encoded unsigned integer out of range"},
      {"string longer than the message", patched(14, "\x7f"), "gob: string length 127 exceeds the 22 bytes left in the message"},
      {"field delta past the last field", Fixture("broken"), "gob: bad data: field numbers out of bounds",
       kMaxMessageBytes, 1},
      {"type defined twice", types + types, "gob: duplicate type received"},
      {"value of an undefined type", std::string("\x03\xff\xa0\x00", 4), "gob: decoding into local type Rec, received remote type undefined type 80"},
      {"top-level value of a basic type", std::string("\x03\x04\x00\x02", 4), "gob: decoding into local type Rec, received remote type int"},
      {"bytes after the record", types + std::string("\x04\xff\x82\x00\x00", 5), "gob: extra data after the record"},
      {"bytes after a type definition",
       std::string(1, char(basic[ends[0]] + 1)) + basic.substr(ends[0] + 1, ends[1] - ends[0] - 1) + std::string(1, '\0'),
       "gob: extra data in buffer"},
  };
  for (const Case& c : cases) {
    auto [recs, err] = DecodeAll(c.bytes, SIZE_MAX, c.max_message);
    EXPECT_EQ(err, c.error) << c.what;
    EXPECT_EQ(recs.size(), c.records) << c.what;
  }
}

// One message: its byte count, then `body`.
std::string Framed(const std::string& body) {
  std::string len;
  for (uint64_t n = body.size(); n; n >>= 8) len.insert(len.begin(), char(n & 0xff));
  if (body.size() < 128) return char(body.size()) + body;
  return char(-int(len.size())) + len + body;
}

TEST(GobDecoder, BoundsNestingDepthAndTypeCount) {
  // A recursive struct 150 levels deep in a field the record does not know.
  auto [deep, err] = DecodeAll(Fixture("deep"));
  EXPECT_EQ(err, "gob: values nest deeper than 100 levels");
  EXPECT_TRUE(deep.empty());

  // Type definitions beyond the table's cap: slice-of-int types, ids 64 on.
  std::string stream;
  for (int i = 0; i <= int(kMaxTypes); i++) {
    uint64_t id = 64 + i;
    uint64_t z = 2 * id - 1;  // -id zigzagged
    std::string msg = {char(0xfe), char(z >> 8), char(z & 0xff)};
    msg += std::string("\x02\x01\x01\x01s\x00\x01\x04\x00\x00", 10);  // SliceT{{Name "s"}, Elem int}
    stream += char(msg.size()) + msg;
  }
  Decoder dec(BytesReader(stream));
  Rec r;
  EXPECT_EQ(dec.Decode(kRec, &r).message(), "gob: more than 4096 types on one stream");
  EXPECT_EQ(dec.type_count(), kMaxTypes);

  // Fewer but larger definitions: struct types of 2000 one-letter fields, about 12 KB each.
  std::string wide;
  for (int i = 0; i < 100; i++) {
    uint64_t z = 2 * (64 + i) - 1;
    std::string body = {char(0xfe), char(z >> 8), char(z & 0xff)};
    body += std::string("\x03\x01\x01\x01w\x00\x01\xfe\x07\xd0", 10);  // StructT{{Name "w"}, Field: 2000 of}
    for (int f = 0; f < 2000; f++) body += std::string("\x01\x01x\x01\x04\x00", 6);
    body += std::string("\x00\x00", 2);
    wide += Framed(body);
  }
  Decoder wide_dec(BytesReader(wide));
  EXPECT_EQ(wide_dec.Decode(kRec, &r).message(), "gob: type definitions on one stream take more than 1048576 bytes");
  EXPECT_LT(wide_dec.type_count(), 100u);

  // A kept map may not have more entries than the limit, though its empty keys and values
  // would fit the message.
  std::string basic = Fixture("basic");
  std::string value = "\xff\x82\x11" + std::string("\xfd\x01\x11\x70", 4) + std::string(2 * 70000, '\0') + '\0';
  auto [kept, kept_err] = DecodeAll(basic.substr(0, MessageEnds(basic)[4]) + Framed(value));
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(kept_err, "gob: 70000 elements are over the limit of 65536 for a slice or map");
}

// A message far longer than the read-ahead is assembled in a buffer of its own; once it is
// decoded that buffer is given back, and the next records still decode, big or small.
TEST(GobDecoder, GivesBackTheBufferOfABigMessage) {
  std::string basic = Fixture("basic");
  const std::string types = basic.substr(0, MessageEnds(basic)[4]);
  auto text_record = [](size_t n) {
    std::string len;
    for (uint64_t v = n; v; v >>= 8) len.insert(len.begin(), char(v & 0xff));
    return Framed("\xff\x82\x09" + std::string(1, char(-int(len.size()))) + len + std::string(n, 't') + '\0');
  };
  const size_t big = size_t{12} << 20;
  std::string stream = types + text_record(big) + text_record(100) + text_record(big);
  Decoder dec(BytesReader(stream, 1 << 20));
  for (size_t want : {big, size_t{100}, big}) {
    Rec r;
    ASSERT_FALSE(dec.Decode(kRec, &r)) << want;
    EXPECT_EQ(r.Text->size(), want);
    EXPECT_LE(dec.buffered_bytes(), size_t{512} << 10) << want;
  }
  Rec r;
  EXPECT_EQ(dec.Decode(kRec, &r).message(), "EOF");
}

TEST(GobDecoder, TypeTableBelongsToOneStream) {
  // A second connection's encoder sends the same type ids again: a fresh decoder takes them,
  // the first connection's decoder refuses them as redefinitions.
  std::string basic = Fixture("basic");
  auto [again, err] = DecodeAll(basic + basic);
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(err, "gob: duplicate type received");
  auto [fresh, fresh_err] = DecodeAll(basic);
  EXPECT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh_err, "EOF");
}

TEST(GobDecoder, PassesReadErrorsThrough) {
  std::string basic = Fixture("basic");
  size_t served = 0;
  Decoder dec([&](char* buf, size_t len) -> Result<size_t> {
    if (served == 200) return Error::New("connection reset by peer");
    size_t n = std::min(len, size_t(200) - served);
    std::memcpy(buf, basic.data() + served, n);
    served += n;
    return n;
  });
  Rec r;
  EXPECT_EQ(dec.Decode(kRec, &r).message(), "connection reset by peer");
  // After an error the decoder keeps answering with it.
  EXPECT_EQ(dec.Decode(kRec, &r).message(), "connection reset by peer");
}

}  // namespace
}  // namespace bp::gob
