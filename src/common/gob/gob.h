// The typed binary stream of the link to the sibling metrics agent: a self-describing stream of
// messages, each a type description or a value, in the public wire form of Go's encoding/gob
// (its package documentation is the reference), which is what the sibling agent reads and writes.
//
//   Encoder enc([&](std::string_view b) { return conn.Write(b); });
//   enc.Encode(SampleType(), value);       // descriptions first, once per encoder
//
//   Decoder dec([&](char* p, size_t n) { return conn.Read(p, n); });
//   Result<Value> v = dec.Decode(RecordType());   // fields the local type lacks are skipped
//
// Types and values are dynamic: a Type says what is on the wire, a Value holds one value of it.
// Every link record is a handful of fields and at most a few hundred a second, so a tree of
// values costs nothing worth a code generator.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rt/result.h"

namespace zr::common::gob {

enum class Kind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kComplex,
  kBytes,
  kString,
  kInterface,  // any value: a registered type name, then the value of that type
  kArray,
  kSlice,
  kMap,
  kStruct,
};

struct Type;
using TypeRef = std::shared_ptr<const Type>;

struct Field {
  std::string name;
  TypeRef type;
};

// A type as this side knows it. A reference to a record (a pointer) is not a type of its own:
// references are followed, so a field that may be absent is a kStruct field whose value is
// absent.
struct Type {
  Kind kind = Kind::kBool;
  std::string name;           // the name sent in descriptions
  TypeRef elem;               // kArray, kSlice, kMap
  TypeRef key;                // kMap
  int64_t len = 0;            // kArray
  std::vector<Field> fields;  // kStruct
};

TypeRef Bool();
TypeRef Int();
TypeRef Uint();
TypeRef Float();
TypeRef Complex();
TypeRef Bytes();
TypeRef String();
TypeRef Interface();
TypeRef SliceOf(TypeRef elem, std::string name = "");
TypeRef ArrayOf(TypeRef elem, int64_t len, std::string name = "");
TypeRef MapOf(TypeRef key, TypeRef elem, std::string name = "");
TypeRef StructOf(std::string name, std::vector<Field> fields);

struct Value;
struct List {
  std::vector<Value> items;
};
struct Map {
  std::vector<std::pair<Value, Value>> entries;
};
struct Record {
  std::vector<Value> fields;  // by field number; missing trailing fields are zero
};
// An any-value: empty name is the nil value.
struct Any {
  std::string name;
  TypeRef type;
  std::shared_ptr<Value> value;
};

// One value. Absent (monostate) is the zero value of any type, and the absent reference of a
// record; a Map with no entries is an empty map, which is sent, unlike an absent one.
struct Value {
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::complex<double>, std::string,
               List, Map, Record, Any>
      v;

  Value() = default;
  Value(bool b) : v(b) {}
  Value(int64_t i) : v(i) {}
  Value(uint64_t u) : v(u) {}
  Value(double d) : v(d) {}
  Value(std::complex<double> c) : v(c) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(List l) : v(std::move(l)) {}
  Value(Map m) : v(std::move(m)) {}
  Value(Record r) : v(std::move(r)) {}
  Value(Any a) : v(std::move(a)) {}

  bool Absent() const { return std::holds_alternative<std::monostate>(v); }
  // The value when it holds that kind, else the zero value.
  bool AsBool() const;
  int64_t AsInt() const;
  uint64_t AsUint() const;
  double AsFloat() const;
  std::string AsString() const;             // text and byte sequences
  const std::vector<Value>& Items() const;  // lists and records
  const Value& FieldAt(size_t i) const;     // a record's field, absent when not there
};

// Sends every message through `write`, which writes all of it or fails.
class Encoder {
 public:
  using Writer = std::function<Status(std::string_view)>;
  explicit Encoder(Writer write) : write_(std::move(write)) {}

  // Sends the descriptions of `t` and of the types it uses that this encoder has not sent yet,
  // then the value. A value that does not fit its type is a programming error (panics).
  [[nodiscard]] Status Encode(const TypeRef& t, const Value& v);

  // The messages of one Encode without sending them (tests, benchmarks).
  [[nodiscard]] std::string EncodeToString(const TypeRef& t, const Value& v);

 private:
  Writer write_;
  std::map<const Type*, int64_t> ids_;
  std::map<const Type*, bool> sent_;
  std::vector<TypeRef> keep_;  // the types behind the pointers above
  int64_t next_id_ = 65;
};

struct Limits {
  size_t max_message = 1 << 20;            // bytes of one message
  int max_depth = 16;                      // nesting of types and values
  size_t max_types = 1024;                 // described types per stream
  size_t max_description_bytes = 1 << 20;  // all descriptions of a stream together
};

// Reads messages through `read`, which returns the count of bytes read (0 at the end of input)
// or an error.
class Decoder {
 public:
  using Reader = std::function<Result<size_t>(char*, size_t)>;
  explicit Decoder(Reader read, Limits limits = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads descriptions up to the next value and returns that value as `local` sees it: fields of
  // the sender's records that `local` lacks are read and dropped, fields `local` has that were not
  // sent are absent. The end of input before a message is an error of kind kEndOfInput; any
  // malformed or oversized input is an error after which the stream cannot be read further.
  [[nodiscard]] Result<Value> Decode(const TypeRef& local);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Byte-level pieces of the form, shared with the tests.
void AppendUint(std::string& out, uint64_t u);
void AppendInt(std::string& out, int64_t i);
void AppendFloat(std::string& out, double f);

}  // namespace zr::common::gob
