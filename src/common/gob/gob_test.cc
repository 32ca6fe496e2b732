#include "common/gob/gob.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rt/testing/tempdir.h"

namespace zr::common::gob {
namespace {

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A reader over fixed bytes that hands out at most `chunk` bytes a call.
Decoder::Reader Over(std::string data, size_t chunk = 1 << 20) {
  auto s = std::make_shared<std::string>(std::move(data));
  auto pos = std::make_shared<size_t>(0);
  return [s, pos, chunk](char* p, size_t n) -> Result<size_t> {
    size_t k = std::min({n, chunk, s->size() - *pos});
    std::memcpy(p, s->data() + *pos, k);
    *pos += k;
    return k;
  };
}

// Go's encoding/gob, built beside the tests.
class Oracle {
 public:
  static bool Present() { return std::string(ZR_STREAM_ORACLE) != ""; }
  // Runs a mode with `input` on its standard input; its standard output.
  static std::string Run(const std::string& mode, const std::string& input = "") {
    const rt::testing::ScopedTempDir dir("zr-oracle-");
    const auto in = dir / "in";
    const auto err = dir / "err";
    std::ofstream(in, std::ios::binary) << input;
    const std::string cmd =
        std::string(ZR_STREAM_ORACLE) + " " + mode + " < " + in.string() + " 2> " + err.string();
    FILE* f = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const int st = f ? ::pclose(f) : -1;
    std::ifstream e(err);
    std::stringstream es;
    es << e.rdbuf();
    EXPECT_EQ(st, 0) << mode << ": " << es.str();
    return out;
  }
};

#define REQUIRE_ORACLE() \
  ASSERT_TRUE(Oracle::Present()) << "go is needed for this test (golang-go, scripts/packages.txt)"

TEST(StreamNumbers, DocumentedForms) {
  struct Case {
    std::string what;
    std::function<void(std::string&)> put;
    std::string hex;
  } cases[] = {
      {"uint 0", [](std::string& b) { AppendUint(b, 0); }, "00"},
      {"uint 7", [](std::string& b) { AppendUint(b, 7); }, "07"},
      {"uint 127", [](std::string& b) { AppendUint(b, 127); }, "7f"},
      {"uint 128", [](std::string& b) { AppendUint(b, 128); }, "ff 80"},
      {"uint 256", [](std::string& b) { AppendUint(b, 256); }, "fe 01 00"},
      {"uint max", [](std::string& b) { AppendUint(b, ~uint64_t(0)); },
       "f8 ff ff ff ff ff ff ff ff"},
      {"int 0", [](std::string& b) { AppendInt(b, 0); }, "00"},
      {"int -1", [](std::string& b) { AppendInt(b, -1); }, "01"},
      {"int 22", [](std::string& b) { AppendInt(b, 22); }, "2c"},
      {"int -129", [](std::string& b) { AppendInt(b, -129); }, "fe 01 01"},
      {"int min", [](std::string& b) { AppendInt(b, INT64_MIN); }, "f8 ff ff ff ff ff ff ff ff"},
      {"float 17", [](std::string& b) { AppendFloat(b, 17.0); }, "fe 31 40"},
      {"float 0", [](std::string& b) { AppendFloat(b, 0.0); }, "00"},
  };
  for (const auto& c : cases) {
    std::string b;
    c.put(b);
    EXPECT_EQ(Hex(b), c.hex) << c.what;
  }
}

// The worked example of the format's documentation: descriptions once, then values alone.
TEST(StreamEncoder, DocumentedPointExample) {
  auto point = StructOf("Point", {{"X", Int()}, {"Y", Int()}});
  Encoder enc([](std::string_view) { return Ok(); });
  EXPECT_EQ(Hex(enc.EncodeToString(point, Record{{int64_t(22), int64_t(33)}})),
            "1f ff 81 03 01 01 05 50 6f 69 6e 74 01 ff 82 00 01 02 01 01 58 01 04 00 01 01 59 01 "
            "04 00 00 00 07 ff 82 01 2c 01 42 00");
  EXPECT_EQ(Hex(enc.EncodeToString(point, Record{{int64_t(22), int64_t(33)}})),
            "07 ff 82 01 2c 01 42 00");
  // A zero field is left out; a record of zeros is its end mark alone.
  EXPECT_EQ(Hex(enc.EncodeToString(point, Record{{int64_t(0), int64_t(33)}})), "05 ff 82 02 42 00");
  EXPECT_EQ(Hex(enc.EncodeToString(point, Record{})), "03 ff 82 00");
  // A single value that is not a record: field delta 0, no end mark.
  EXPECT_EQ(Hex(enc.EncodeToString(Int(), int64_t(3))), "03 04 00 06");
}

// Every kind as the one field of a record: the value message after the descriptions.
TEST(StreamEncoder, EveryValueKind) {
  auto inner = StructOf("Inner", {{"A", Int()}, {"B", String()}});
  struct Case {
    std::string what;
    TypeRef type;
    Value value;
    std::string hex;  // the value message: length, type id, record
  } cases[] = {
      {"bool", Bool(), true, "05 ff 82 01 01 00"},
      {"false is left out", Bool(), false, "03 ff 82 00"},
      {"int", Int(), int64_t(-2), "05 ff 82 01 03 00"},
      {"uint", Uint(), uint64_t(300), "07 ff 82 01 fe 01 2c 00"},
      {"float", Float(), 0.5, "07 ff 82 01 fe e0 3f 00"},
      {"complex", Complex(), std::complex<double>(17, 0), "08 ff 82 01 fe 31 40 00 00"},
      {"bytes", Bytes(), std::string("a\0b", 3), "08 ff 82 01 03 61 00 62 00"},
      {"text", String(), "hi", "07 ff 82 01 02 68 69 00"},
      {"empty text is left out", String(), "", "03 ff 82 00"},
      {"nil any-value is left out", Interface(), Any{}, "03 ff 82 00"},
      {"any-value with text", Interface(), Any{"string", String(), std::make_shared<Value>("x")},
       "10 ff 82 01 06 73 74 72 69 6e 67 0c 03 00 01 78 00"},
      {"any-value with a record", Interface(),
       Any{"main.Inner", inner, std::make_shared<Value>(Record{{int64_t(1)}})},
       // The record's description goes out before the message that holds it.
       "1f ff 83 03 01 01 05 49 6e 6e 65 72 01 ff 84 00 01 02 01 01 41 01 04 00 01 01 42 01 0c "
       "00 00 00 15 ff 82 01 0a 6d 61 69 6e 2e 49 6e 6e 65 72 ff 84 03 01 02 00 00"},
      {"array, zeros included", ArrayOf(Int(), 2), List{{int64_t(0), int64_t(1)}},
       "07 ff 82 01 02 00 02 00"},
      {"slice", SliceOf(Uint()), List{{uint64_t(0), uint64_t(5)}}, "07 ff 82 01 02 00 05 00"},
      {"empty slice is left out", SliceOf(Uint()), List{}, "03 ff 82 00"},
      {"map", MapOf(String(), Int()), Map{{{Value("k"), Value(int64_t(1))}}},
       "08 ff 82 01 01 01 6b 02 00"},
      {"empty map is sent", MapOf(String(), Int()), Map{}, "05 ff 82 01 00 00"},
      {"absent map is left out", MapOf(String(), Int()), Value(), "03 ff 82 00"},
      {"record", inner, Record{{int64_t(0), "b"}}, "08 ff 82 01 02 01 62 00 00"},
      {"record of zeros is sent", inner, Record{}, "05 ff 82 01 00 00"},
      {"absent record is left out", inner, Value(), "03 ff 82 00"},
      {"slice of records", SliceOf(inner), List{{Record{}, Record{{int64_t(1)}}}},
       "09 ff 82 01 02 00 01 02 00 00"},
  };
  for (const auto& c : cases) {
    auto outer = StructOf("T", {{"F", c.type}});
    Encoder enc([](std::string_view) { return Ok(); });
    (void)enc.EncodeToString(outer, Record{});  // the descriptions
    EXPECT_EQ(Hex(enc.EncodeToString(outer, Record{{c.value}})), c.hex) << c.what;
  }
}

TEST(StreamEncoder, SendsThroughTheWriterAndReportsItsError) {
  std::string sent;
  Encoder enc([&](std::string_view b) -> Status {
    if (!sent.empty()) return Err("broken pipe");
    sent.append(b);
    return Ok();
  });
  auto t = StructOf("Point", {{"X", Int()}});
  ASSERT_TRUE(enc.Encode(t, Record{{int64_t(1)}}));
  EXPECT_EQ(Hex(sent).substr(Hex(sent).size() - 17), "05 ff 82 01 02 00");
  auto s = enc.Encode(t, Record{{int64_t(1)}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "broken pipe");
}

TypeRef Unnamed(TypeRef t) {
  auto u = std::make_shared<Type>(*t);
  u->name.clear();
  return u;
}

// The local form of the oracle's every-kind record.
struct KindsTypes {
  TypeRef inner = StructOf("Inner", {{"A", Int()}, {"B", String()}});
  TypeRef kinds = StructOf("Kinds", {{"B", Bool()},
                                     {"I", Int()},
                                     {"U", Uint()},
                                     {"F", Float()},
                                     {"C", Complex()},
                                     {"By", Bytes()},
                                     {"S", String()},
                                     {"Any", Interface()},
                                     {"Arr", ArrayOf(Int(), 3, "[3]int")},
                                     {"Sl", SliceOf(String(), "[]string")},
                                     {"M", MapOf(String(), Int(), "map[string]int")},
                                     {"St", inner},
                                     {"P", inner},
                                     {"SlSt", SliceOf(inner, "[]main.Inner")},
                                     {"Nested", SliceOf(Unnamed(SliceOf(Uint())), "[][]uint")}});

  Value Sample() const {
    return Record{{true, int64_t(-129), uint64_t(256), 17.0, std::complex<double>(0.5, -1.5),
                   std::string("by\0tes", 6), "text",
                   Any{"main.Inner", inner, std::make_shared<Value>(Record{{int64_t(-1), "any"}})},
                   List{{int64_t(1), int64_t(0), int64_t(-1)}}, List{{"", "x"}},
                   Map{{{Value("one"), Value(int64_t(1))}}}, Record{{int64_t(3)}},
                   Record{{int64_t(0), "ptr"}}, List{{Record{}, Record{{int64_t(4), "four"}}}},
                   List{{List{{uint64_t(1)}}, List{}, List{{uint64_t(2), uint64_t(3)}}}}}};
  }
};

const char kKindsLine[] =
    "B=true I=-129 U=256 F=4031000000000000 C=(0.5-1.5i) By=\"by\\x00tes\" S=\"text\" "
    "Any=main.Inner{A:-1, B:\"any\"} Arr=[1 0 -1] Sl=[\"\" \"x\"] M={\"one\":1} St={A:3 B:} "
    "P={A:0 B:ptr} SlSt=[{A:0 B:} {A:4 B:four}] Nested=[[1] [] [2 3]]\n";

// Both directions against Go's encoding/gob: what this encoder writes Go reads to the same values,
// and for the same record and type names it writes Go's bytes exactly.
TEST(StreamOracle, EveryKindBothWays) {
  REQUIRE_ORACLE();
  KindsTypes k;
  Encoder enc([](std::string_view) { return Ok(); });
  std::string ours = enc.EncodeToString(k.kinds, k.Sample());
  // Second value on the same stream: no descriptions again.
  std::string again = enc.EncodeToString(k.kinds, k.Sample());
  EXPECT_LT(again.size(), ours.size());
  EXPECT_EQ(Oracle::Run("decode-kinds", ours + again), std::string(kKindsLine) + kKindsLine);

  const std::string theirs = Oracle::Run("encode-kinds");
  EXPECT_EQ(Hex(ours), Hex(theirs));

  Decoder dec(Over(theirs));
  auto v = dec.Decode(k.kinds);
  ASSERT_TRUE(v) << v.error().Text();
  // The any-value comes back with a type of its own making; with the local one in its place the
  // record encodes to Go's bytes again.
  auto rec = std::get<Record>(v->v);
  ASSERT_TRUE(std::holds_alternative<Any>(rec.fields[7].v));
  auto& any = std::get<Any>(rec.fields[7].v);
  EXPECT_EQ(any.name, "main.Inner");
  EXPECT_EQ(any.value->FieldAt(1).AsString(), "any");
  any.type = k.inner;
  Encoder back([](std::string_view) { return Ok(); });
  EXPECT_EQ(Hex(back.EncodeToString(k.kinds, rec)), Hex(theirs));
  auto end = dec.Decode(k.kinds);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrorKind::kEndOfInput));
}

// The three fields the link reads, in a stream of records that carry many more.
TypeRef AgentRecord() {
  static const TypeRef t =
      StructOf("MetricAgentData", {{"Type", Uint()}, {"Name", String()}, {"Value", String()}});
  return t;
}

std::vector<std::string> ReadRecords(Decoder& dec) {
  std::vector<std::string> out;
  for (;;) {
    auto v = dec.Decode(AgentRecord());
    if (!v) {
      EXPECT_TRUE(v.error().Is(ErrorKind::kEndOfInput)) << v.error().Text();
      return out;
    }
    out.push_back(std::to_string(v->FieldAt(0).AsUint()) + " " + v->FieldAt(1).AsString() + "=" +
                  v->FieldAt(2).AsString());
  }
}

TEST(StreamOracle, RecordsWithUnknownFieldsOfEveryKindAreSkipped) {
  REQUIRE_ORACLE();
  const std::string stream = Oracle::Run("encode-records");
  const std::vector<std::string> want = {"1 max_connections=10000", "2 maxmemory=1073741824",
                                         "0 ignored=x", "3 role=master"};
  {
    Decoder dec(Over(stream));
    EXPECT_EQ(ReadRecords(dec), want);
  }
  // However the reads cut the stream.
  for (size_t chunk : {size_t(1), size_t(2), size_t(7), size_t(64)}) {
    Decoder dec(Over(stream, chunk));
    EXPECT_EQ(ReadRecords(dec), want) << "chunk " << chunk;
  }
  // Cut anywhere, the stream ends in an error, never in a record that was not sent.
  for (size_t cut = 1; cut < stream.size(); cut++) {
    Decoder dec(Over(stream.substr(0, cut)));
    size_t n = 0;
    Result<Value> v;
    while ((v = dec.Decode(AgentRecord()))) n++;
    EXPECT_LE(n, want.size());
  }
}

// A message of `body` with its length in front.
std::string Msg(const std::string& body) {
  std::string out;
  AppendUint(out, body.size());
  return out + body;
}

// The description of a record type `id` with the given (name, type id) fields.
std::string StructDesc(int64_t id, const std::string& name,
                       const std::vector<std::pair<std::string, int64_t>>& fields) {
  std::string b;
  AppendInt(b, -id);
  b += '\x03';
  b += '\x01';
  b += '\x01';
  AppendUint(b, name.size());
  b += name;
  b += '\x01';
  AppendInt(b, id);
  b += '\x00';
  if (!fields.empty()) {
    b += '\x01';
    AppendUint(b, fields.size());
    for (const auto& [n, t] : fields) {
      b += '\x01';
      AppendUint(b, n.size());
      b += n;
      b += '\x01';
      AppendInt(b, t);
      b += '\x00';
    }
  }
  b += std::string(2, '\0');
  return Msg(b);
}

std::string SliceDesc(int64_t id, int64_t elem) {
  std::string b;
  AppendInt(b, -id);
  b += "\x02\x01\x02";  // a list; its common part has no name
  AppendInt(b, id);
  b += '\x00';
  b += '\x01';
  AppendInt(b, elem);
  b += std::string("\x00\x00", 2);
  return Msg(b);
}

std::string Value65(const std::string& fields) {
  std::string b;
  AppendInt(b, 65);
  return Msg(b + fields);
}

// Malformed and oversized input ends the stream with an error, never a crash, and the decoder
// stays failed after it.
TEST(StreamDecoder, LimitsAndMalformedInput) {
  const std::string agent = StructDesc(65, "MetricAgentData", {{"Type", 3}, {"Name", 6}});
  std::string deep;
  {
    // Record 65 holds a list of lists ... 17 levels down.
    deep = StructDesc(65, "Deep", {{"Name", 6}, {"L", 66}});
    for (int i = 0; i < 16; i++) deep += SliceDesc(66 + i, 67 + i);
    deep += SliceDesc(82, 6);
  }
  std::string many;
  for (int i = 0; i < 1025; i++) many += SliceDesc(66 + i, 6);
  std::string big;
  AppendUint(big, (1 << 20) + 1);
  big += std::string((1 << 20) + 1, '\0');
  std::string at_limit;
  {
    // A message of exactly 1 MiB is read.
    std::string head;
    AppendInt(head, 65);
    head += '\x02';  // field 1: Name
    std::string len;
    AppendUint(len, 1 << 20);  // as long as the count of the text below
    std::string text((1 << 20) - head.size() - len.size() - 1, 'x');
    std::string body = head;
    AppendUint(body, text.size());
    body += text + '\x00';
    EXPECT_EQ(body.size(), size_t(1) << 20);
    at_limit = agent + Msg(body);
  }
  struct Case {
    std::string what;
    std::string stream;
    std::string error;  // empty: one record decodes
  } cases[] = {
      {"one record", agent + Value65(std::string("\x01\x05\x01\x01x\x00", 6)), ""},
      {"message of exactly the limit", at_limit, ""},
      {"message above the limit", big, "exceeds the limit"},
      {"count larger than the bytes left",
       agent + Value65("\x02\x7f"
                       "abc"),
       "exceeds the"},
      {"list count larger than the bytes left",
       agent.substr(0, 0) + StructDesc(65, "L", {{"Name", 6}, {"L", 66}}) + SliceDesc(66, 6) +
           Value65("\x02\x7e"),
       "exceeds the"},
      {"types nested too deep",
       deep + Value65("\x02" + std::string(17, '\x01') + std::string(2, '\0')),
       "nested more than 16"},
      {"too many types", many, "more than 1024 types"},
      {"type described twice", agent + agent, "duplicate type"},
      {"description of a reserved id", SliceDesc(20, 6), "duplicate type"},
      {"value of an undescribed type", Value65(""), "not defined"},
      {"field number out of range", agent + Value65("\x03\x01"), "out of range"},
      {"field of another kind", StructDesc(65, "M", {{"Type", 6}}) + Value65("\x01\x01x"),
       "type mismatch"},
      {"no field in common", StructDesc(65, "M", {{"Other", 6}}) + Value65(""),
       "no fields matched"},
      {"not a record", Msg(std::string("\x0c\x00\x01x", 4)), "type mismatch"},
      {"invalid length prefix", "\x80", "invalid"},
      {"unsigned integer too long", agent + Value65("\x01\xf7"), "invalid unsigned"},
      {"ends inside a message", agent + Value65("\x01\x05").substr(0, 3), "unexpected EOF"},
      {"ends after descriptions", agent, "unexpected EOF"},
      {"record without end mark", agent + Value65("\x01\x05"), "unexpected end"},
  };
  for (const auto& c : cases) {
    Decoder dec(Over(c.stream));
    auto v = dec.Decode(AgentRecord());
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.what << ": " << v.error().Text();
      continue;
    }
    ASSERT_FALSE(v) << c.what;
    EXPECT_NE(v.error().Text().find(c.error), std::string::npos)
        << c.what << ": " << v.error().Text();
    EXPECT_FALSE(v.error().Is(ErrorKind::kEndOfInput)) << c.what;
    auto again = dec.Decode(AgentRecord());
    ASSERT_FALSE(again) << c.what;
    EXPECT_EQ(again.error(), v.error()) << c.what;
  }
}

// Records in a chain, each with a few fields of the record below it: a few hundred bytes of
// descriptions. An any-value of the top record must come back as a type of as many records as
// were described, not as a tree of every path through them, which grows with the fan-out to the
// power of the depth (a stream of a few hundred bytes would hold the decoder for ever).
TEST(StreamDecoder, AnyValueOfSharedRecordsStaysTheSizeOfItsDescriptions) {
  constexpr int kLevels = 13;
  constexpr int kFanOut = 3;
  TypeRef level = StructOf("L0", {{"A", Int()}});
  for (int i = 1; i <= kLevels; i++) {
    std::vector<Field> fields;
    for (int f = 0; f < kFanOut; f++) fields.push_back({"F" + std::to_string(f), level});
    level = StructOf("L" + std::to_string(i), std::move(fields));
  }
  const TypeRef holder = StructOf("Holder", {{"Any", Interface()}});
  Encoder enc([](std::string_view) { return Ok(); });
  const std::string stream =
      enc.EncodeToString(holder, Record{{Any{"L13", level, std::make_shared<Value>(Record{})}}});
  Decoder dec(Over(stream));
  auto v = dec.Decode(holder);
  ASSERT_TRUE(v) << v.error().Text();
  const auto* a = std::get_if<Any>(&v->FieldAt(0).v);
  ASSERT_TRUE(a && a->type);
  EXPECT_EQ(a->type->name, "L13");
  std::set<const Type*> seen;
  std::vector<const Type*> todo{a->type.get()};
  while (!todo.empty()) {
    const Type* t = todo.back();
    todo.pop_back();
    if (!seen.insert(t).second) continue;
    for (const auto& f : t->fields) todo.push_back(f.type.get());
  }
  // The records, and the integer at the bottom.
  EXPECT_LE(seen.size(), size_t(kLevels + 2));
}

TEST(StreamDecoder, ReaderErrorsAndTheCleanEnd) {
  Decoder empty(Over(""));
  auto v = empty.Decode(AgentRecord());
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrorKind::kEndOfInput));
  EXPECT_EQ(v.error().Text(), "EOF");

  Decoder failing([](char*, size_t) -> Result<size_t> { return Err("connection reset by peer"); });
  v = failing.Decode(AgentRecord());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "connection reset by peer");
}

}  // namespace
}  // namespace zr::common::gob
