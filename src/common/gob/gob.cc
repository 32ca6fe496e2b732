/*
 * Writes and reads the gob stream format, in which a sender describes its types by number before
 * it sends values of them. On the way out, a Describer numbers a type and its components, emits
 * the descriptions not sent before and then writes the value as a message of its own. On the way
 * in, Decoder::Impl cuts the stream into messages, stores descriptions under their identifiers,
 * and checks a value's wire type against the caller's local type before it reads the value.
 * Numbering and descriptions last for the whole stream, so one encoder's output has to reach one
 * decoder complete and in order. A decoder that has failed once repeats its first error.
 */
#include "common/gob/gob.h"

#include <bit>
#include <cstring>
#include <unordered_map>

#include "rt/panic.h"
#include "rt/text.h"

namespace zr::common::gob {
namespace {

// Identifiers every stream knows without a description.
constexpr int64_t kBoolId = 1, kIntId = 2, kUintId = 3, kFloatId = 4, kBytesId = 5, kStringId = 6,
                  kComplexId = 7, kInterfaceId = 8;
// The records that describe types, known to every stream too.
constexpr int64_t kWireTypeId = 16, kArrayTypeId = 17, kCommonTypeId = 18, kSliceTypeId = 19,
                  kStructTypeId = 20, kFieldTypeId = 21, kFieldSliceId = 22, kMapTypeId = 23,
                  kEncoderTypeId = 24;
// The lowest identifier a sender may describe.
constexpr int64_t kFirstUserId = 64;

TypeRef Basic(Kind k, const char* name) {
  auto t = std::make_shared<Type>();
  t->kind = k;
  t->name = name;
  return t;
}

// Gives 0 for kinds that need a description. No type has the identifier 0, so callers use the
// result as a condition too.
int64_t BasicId(Kind k) {
  switch (k) {
    case Kind::kBool:
      return kBoolId;
    case Kind::kInt:
      return kIntId;
    case Kind::kUint:
      return kUintId;
    case Kind::kFloat:
      return kFloatId;
    case Kind::kBytes:
      return kBytesId;
    case Kind::kString:
      return kStringId;
    case Kind::kComplex:
      return kComplexId;
    case Kind::kInterface:
      return kInterfaceId;
    default:
      return 0;
  }
}

// The bytes are reversed because round numbers have their zero bytes at the low end, and
// AppendUint drops zero bytes at the high end. 17.0 is 0x4031000000000000, reversed 0x3140, and so
// takes the three bytes FE 31 40 instead of nine.
uint64_t FloatBits(double f) { return __builtin_bswap64(std::bit_cast<uint64_t>(f)); }
double BitsFloat(uint64_t u) { return std::bit_cast<double>(__builtin_bswap64(u)); }

void AppendBytes(std::string& out, std::string_view b) {
  AppendUint(out, b.size());
  out.append(b);
}

void AppendMessage(std::string& out, std::string_view body) {
  AppendUint(out, body.size());
  out.append(body);
}

const Value& AbsentValue() {
  // Allocated once and not freed, so references to it stay valid even while other statics are
  // destroyed at exit.
  static const Value* v = new Value();
  return *v;
}

}  // namespace

// This and the seven functions after it make their type on the first call and then share it;
// initialization of a local static is thread-safe.
TypeRef Bool() {
  static const TypeRef t = Basic(Kind::kBool, "bool");
  return t;
}
TypeRef Int() {
  static const TypeRef t = Basic(Kind::kInt, "int");
  return t;
}
TypeRef Uint() {
  static const TypeRef t = Basic(Kind::kUint, "uint");
  return t;
}
TypeRef Float() {
  static const TypeRef t = Basic(Kind::kFloat, "float");
  return t;
}
TypeRef Complex() {
  static const TypeRef t = Basic(Kind::kComplex, "complex");
  return t;
}
TypeRef Bytes() {
  static const TypeRef t = Basic(Kind::kBytes, "bytes");
  return t;
}
TypeRef String() {
  static const TypeRef t = Basic(Kind::kString, "string");
  return t;
}
TypeRef Interface() {
  static const TypeRef t = Basic(Kind::kInterface, "interface");
  return t;
}

TypeRef SliceOf(TypeRef elem, std::string name) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::kSlice;
  // Reads elem->name, so it has to come before elem is moved away. A slice of Int() without a name
  // of its own becomes "[]int".
  t->name = name.empty() ? "[]" + elem->name : std::move(name);
  t->elem = std::move(elem);
  return t;
}

TypeRef ArrayOf(TypeRef elem, int64_t len, std::string name) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::kArray;
  t->name = name.empty() ? rt::Sprintf("[%d]%s", len, elem->name) : std::move(name);
  t->elem = std::move(elem);
  t->len = len;
  return t;
}

TypeRef MapOf(TypeRef key, TypeRef elem, std::string name) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::kMap;
  t->name = name.empty() ? "map[" + key->name + "]" + elem->name : std::move(name);
  t->key = std::move(key);
  t->elem = std::move(elem);
  return t;
}

TypeRef StructOf(std::string name, std::vector<Field> fields) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::kStruct;
  t->name = std::move(name);
  t->fields = std::move(fields);
  return t;
}

// The As functions do not convert and do not fail: a value that holds another alternative reads as
// false, 0 or empty. A Value holding a uint64_t gives 0 from AsInt. The encoder's writers for
// basic kinds inherit this.
bool Value::AsBool() const {
  auto* p = std::get_if<bool>(&v);
  return p && *p;
}
int64_t Value::AsInt() const {
  auto* p = std::get_if<int64_t>(&v);
  return p ? *p : 0;
}
uint64_t Value::AsUint() const {
  auto* p = std::get_if<uint64_t>(&v);
  return p ? *p : 0;
}
double Value::AsFloat() const {
  auto* p = std::get_if<double>(&v);
  return p ? *p : 0;
}
std::string Value::AsString() const {
  auto* p = std::get_if<std::string>(&v);
  return p ? *p : std::string();
}
// Lists and record fields share this view. A map, a basic value or an absent value gives the empty
// list.
const std::vector<Value>& Value::Items() const {
  static const std::vector<Value>* none = new std::vector<Value>();
  if (auto* l = std::get_if<List>(&v)) return l->items;
  if (auto* r = std::get_if<Record>(&v)) return r->fields;
  return *none;
}
// Past the end gives the absent value, whose own Items are empty, so calls can be chained without
// checks; RecvType reads description fields that the sender left out this way.
const Value& Value::FieldAt(size_t i) const {
  const auto& f = Items();
  return i < f.size() ? f[i] : AbsentValue();
}

// Values up to 127 take one byte. Larger ones take a byte with the negated count of the bytes that
// follow, then those bytes with the highest first: 300 is 0x012C and becomes FE 01 2C.
void AppendUint(std::string& out, uint64_t u) {
  if (u < 0x80) {
    out.push_back(char(u));
    return;
  }
  // The division rounds down, so a partly used byte counts as used: 300 has 55 leading zero bits,
  // six whole bytes, which leaves n = 2. u is at least 128 here, so n is at least 1.
  int n = 8 - std::countl_zero(u) / 8;
  out.push_back(char(-n));
  for (int i = n - 1; i >= 0; i--) out.push_back(char(u >> (8 * i)));
}

void AppendInt(std::string& out, int64_t i) {
  // Bit 0 carries the sign and the rest the value, complemented when negative, so small negative
  // numbers stay short: 3 becomes 6, -1 becomes 1, -3 becomes 5. The lowest int64_t fits as well,
  // since its complement needs 63 bits.
  uint64_t u = i < 0 ? (~uint64_t(i) << 1) | 1 : uint64_t(i) << 1;
  AppendUint(out, u);
}

void AppendFloat(std::string& out, double f) { AppendUint(out, FloatBits(f)); }

// ---- Encoder ----

namespace {

// Decides whether a record leaves a field out; the reader then finds the field absent. List
// elements and map entries do not pass through here, because their position or count matters.
bool IsZero(const Type& t, const Value& v) {
  // An absent array still goes out, as len zero elements, while an absent map or record is
  // dropped.
  if (v.Absent()) return t.kind != Kind::kArray;
  switch (t.kind) {
    case Kind::kBool:
      return !v.AsBool();
    case Kind::kInt:
      return v.AsInt() == 0;
    case Kind::kUint:
      return v.AsUint() == 0;
    case Kind::kFloat:
      // Negative zero compares equal to 0 and is left out too; NaN does not and is sent.
      return v.AsFloat() == 0;
    case Kind::kComplex: {
      auto* c = std::get_if<std::complex<double>>(&v.v);
      return !c || *c == std::complex<double>();
    }
    case Kind::kBytes:
    case Kind::kString:
      return v.AsString().empty();
    case Kind::kInterface: {
      auto* a = std::get_if<Any>(&v.v);
      return !a || a->name.empty();
    }
    case Kind::kSlice:
      return v.Items().empty();
    case Kind::kArray:
      return false;  // sent whole, like a record
    case Kind::kMap:
      return false;  // present: sent even when empty
    case Kind::kStruct:
      return false;
  }
  return true;
}

// For maps and records, where a value of the wrong alternative is a mistake in the calling
// program: it panics instead of reading as empty.
template <class T>
const T& Need(const Value& v, const char* what) {
  auto* p = std::get_if<T>(&v.v);
  if (!p) rt::Panicf("stream encoder: value is not %s", what);
  return *p;
}

}  // namespace

namespace {

// The descriptions and identifiers of one encoder: assignment in pre-order, descriptions sent in
// the same order.
struct Describer {
  // These refer to the Encoder's own members, so numbers and sent marks carry over from one
  // EncodeToString to the next.
  std::map<const Type*, int64_t>& ids;
  std::map<const Type*, bool>& sent;
  // Holds a reference to each numbered type. The maps are keyed by address, and a freed type's
  // address could be given to a new type, which would then pass for the old one.
  std::vector<TypeRef>& keep;
  int64_t& next;

  int64_t Id(const Type* t) {
    if (int64_t b = BasicId(t->kind)) return b;
    // Throws when the type has no number, so Assign has to run first; Send does that for the whole
    // tree.
    return ids.at(t);
  }

  // A record takes its identifier before its fields, a list or map after its components: the
  // numbering the other side's own encoder uses, so equal types give equal bytes.
  void Assign(const TypeRef& t) {
    if (BasicId(t->kind) || ids.count(t.get())) return;
    keep.push_back(t);
    switch (t->kind) {
      case Kind::kStruct:
        // Numbered before its fields are visited, so a field that leads back to this record finds
        // it in ids and stops. If next is n, a record with one []int field gets n and the slice n
        // + 1.
        ids[t.get()] = next++;
        for (const auto& f : t->fields) Assign(f.type);
        return;
      case Kind::kArray:
      case Kind::kSlice:
        Assign(t->elem);
        break;
      case Kind::kMap:
        Assign(t->key);
        Assign(t->elem);
        break;
      default:
        break;
    }
    // After the components: if next is n, a slice of a new record without composite fields gets n
    // + 1 and the record n.
    ids[t.get()] = next++;
  }

  static void Common(std::string& b, const Type& t, int64_t id) {
    b.push_back(1);  // the embedded common part, field 0
    // Fields are sent as the distance from the last one sent, starting at -1. The identifier is
    // field 1, so its distance is 1 after a name (last = 0) and 2 when an empty name was left out
    // (last = -1).
    int64_t last = -1;
    if (!t.name.empty()) {
      b.push_back(1);
      AppendBytes(b, t.name);
      last = 0;
    }
    AppendUint(b, uint64_t(1 - last));
    AppendInt(b, id);
    b.push_back(0);
  }

  void Send(const TypeRef& t, std::string& out) {
    // The whole tree is numbered first because a description names its components by identifier,
    // and those are described only after it.
    Assign(t);
    if (BasicId(t->kind) || sent[t.get()]) return;
    // Marked before the components are sent, so a type reached again through them is not described
    // twice.
    sent[t.get()] = true;
    const int64_t id = Id(t.get());
    std::string b;
    // A negative identifier at the start of a message tells the reader that a description follows
    // instead of a value.
    AppendInt(b, -id);
    switch (t->kind) {
      case Kind::kArray:
        b.push_back(1);  // member 0: array
        Common(b, *t, id);
        b.push_back(1);
        AppendInt(b, Id(t->elem.get()));
        // A zero length is left out like other zero fields; the reader takes a missing length as
        // 0.
        if (t->len != 0) {
          b.push_back(1);
          AppendInt(b, t->len);
        }
        b.push_back(0);
        break;
      case Kind::kSlice:
        b.push_back(2);  // member 1: slice
        Common(b, *t, id);
        b.push_back(1);
        AppendInt(b, Id(t->elem.get()));
        b.push_back(0);
        break;
      case Kind::kStruct:
        b.push_back(3);  // member 2: record
        Common(b, *t, id);
        if (!t->fields.empty()) {
          b.push_back(1);
          AppendUint(b, t->fields.size());
          for (const auto& f : t->fields) {
            int64_t last = -1;
            if (!f.name.empty()) {
              b.push_back(1);
              AppendBytes(b, f.name);
              last = 0;
            }
            AppendUint(b, uint64_t(1 - last));
            AppendInt(b, Id(f.type.get()));
            b.push_back(0);
          }
        }
        // Ends the slice, map, array or record member; the zero after the switch ends the record
        // around it.
        b.push_back(0);
        break;
      case Kind::kMap:
        b.push_back(4);  // member 3: map
        Common(b, *t, id);
        b.push_back(1);
        AppendInt(b, Id(t->key.get()));
        b.push_back(1);
        AppendInt(b, Id(t->elem.get()));
        b.push_back(0);
        break;
      default:
        rt::Panicf("stream encoder: cannot describe %s", t->name);
    }
    b.push_back(0);  // end of the description record
    // The parent goes out ahead of its components, so a reader meets identifiers it cannot resolve
    // yet. RecvType therefore stores them without looking them up.
    AppendMessage(out, b);
    switch (t->kind) {
      case Kind::kStruct:
        for (const auto& f : t->fields) Send(f.type, out);
        break;
      case Kind::kArray:
      case Kind::kSlice:
        Send(t->elem, out);
        break;
      case Kind::kMap:
        Send(t->key, out);
        Send(t->elem, out);
        break;
      default:
        break;
    }
  }

  // One value of `t` into `b`; descriptions needed by any-values go to `pre`.
  void Write(const Type& t, const Value& v, std::string& b, std::string& pre) {
    switch (t.kind) {
      case Kind::kBool:
        AppendUint(b, v.AsBool() ? 1 : 0);
        return;
      case Kind::kInt:
        AppendInt(b, v.AsInt());
        return;
      case Kind::kUint:
        AppendUint(b, v.AsUint());
        return;
      case Kind::kFloat:
        AppendFloat(b, v.AsFloat());
        return;
      case Kind::kComplex: {
        auto* c = std::get_if<std::complex<double>>(&v.v);
        std::complex<double> z = c ? *c : std::complex<double>();
        AppendFloat(b, z.real());
        AppendFloat(b, z.imag());
        return;
      }
      case Kind::kBytes:
      case Kind::kString:
        AppendBytes(b, v.AsString());
        return;
      case Kind::kInterface: {
        auto* a = std::get_if<Any>(&v.v);
        // An any-value without a name is the empty one and takes a single zero byte, which
        // DecodeAny turns back into an empty Any.
        if (!a || a->name.empty()) {
          AppendUint(b, 0);
          return;
        }
        if (!a->type || !a->value)
          rt::Panicf("stream encoder: any-value %s without value", a->name);
        AppendBytes(b, a->name);
        // This type becomes known in the middle of the value's message. Its descriptions are
        // messages themselves, so they collect in pre, which EncodeToString puts ahead of the
        // message being built.
        Send(a->type, pre);
        AppendInt(b, Id(a->type.get()));
        std::string inner;
        // Built apart because its length has to stand in front of it. The length lets a reader
        // step over a value it does not want.
        Top(*a->type, *a->value, inner, pre);
        AppendMessage(b, inner);
        return;
      }
      case Kind::kArray: {
        const auto& items = v.Items();
        // A present array must have exactly t.len elements. An absent one is written as t.len
        // absent elements, which come out as zeros.
        if (!v.Absent() && int64_t(items.size()) != t.len) {
          rt::Panicf("stream encoder: %s holds %d elements", t.name, items.size());
        }
        AppendUint(b, uint64_t(t.len));
        for (int64_t i = 0; i < t.len; i++) {
          Write(*t.elem, size_t(i) < items.size() ? items[size_t(i)] : AbsentValue(), b, pre);
        }
        return;
      }
      case Kind::kSlice: {
        const auto& items = v.Items();
        // Zero elements are written too, since the reader finds elements by counting.
        AppendUint(b, items.size());
        for (const auto& e : items) Write(*t.elem, e, b, pre);
        return;
      }
      case Kind::kMap: {
        if (v.Absent()) {
          AppendUint(b, 0);
          return;
        }
        const auto& m = Need<Map>(v, "a map");
        AppendUint(b, m.entries.size());
        // Entries go out in the order the value holds them; nothing sorts them here.
        for (const auto& [k, e] : m.entries) {
          Write(*t.key, k, b, pre);
          Write(*t.elem, e, b, pre);
        }
        return;
      }
      case Kind::kStruct: {
        int64_t last = -1;
        if (!v.Absent()) {
          const auto& r = Need<Record>(v, "a record");
          // Fewer fields than the type has is accepted, and the rest count as not sent. More would
          // have no type to be written with.
          if (r.fields.size() > t.fields.size()) {
            rt::Panicf("stream encoder: %s has %d fields, not %d", t.name, t.fields.size(),
                       r.fields.size());
          }
          for (size_t i = 0; i < r.fields.size(); i++) {
            const Type& ft = *t.fields[i].type;
            if (IsZero(ft, r.fields[i])) continue;
            // With fields 0 and 3 set, the distances are 1 and 3, and a 0 then ends the record. A
            // skipped field leaves last as it is, so the next distance spans it.
            AppendUint(b, uint64_t(int64_t(i) - last));
            last = int64_t(i);
            Write(ft, r.fields[i], b, pre);
          }
        }
        b.push_back(0);
        return;
      }
    }
  }

  // A value at the top of a message or inside an any-value: a record as it is, anything else as
  // the only field of a record without end mark.
  void Top(const Type& t, const Value& v, std::string& b, std::string& pre) {
    // This zero stands where a record would have a field distance; DecodeTop expects exactly it.
    if (t.kind != Kind::kStruct) b.push_back(0);
    Write(t, v, b, pre);
  }
};

}  // namespace

// The result holds the type's descriptions, then those of types met inside any-values, then the
// value. The int 5 needs no description and gives 03 04 00 0A: length 3, identifier 2, the zero
// from Top, and 5 doubled. A type is described in the first result that needs it and not again, so
// later results depend on earlier ones.
std::string Encoder::EncodeToString(const TypeRef& t, const Value& v) {
  Describer d{ids_, sent_, keep_, next_id_};
  std::string out;
  d.Send(t, out);
  std::string body;
  AppendInt(body, d.Id(t.get()));
  std::string pre;
  d.Top(*t, v, body, pre);
  out += pre;
  AppendMessage(out, body);
  return out;
}

// Descriptions and value go to the writer in one call, and its status is handed back as it is.
Status Encoder::Encode(const TypeRef& t, const Value& v) { return write_(EncodeToString(t, v)); }

// ---- Decoder ----

namespace {

// A type as the sender described it.
struct Wire {
  // kOpaque stands for types whose values travel as one byte string, with no structure given in
  // the description.
  enum Shape { kBasic, kArray, kSlice, kStruct, kMap, kOpaque } shape = kBasic;
  Kind basic = Kind::kBool;  // kBasic
  std::string name;
  // Identifiers instead of pointers, because a component's description may arrive after this one.
  int64_t elem = 0, key = 0, len = 0;
  std::vector<std::pair<std::string, int64_t>> fields;
};

// A cursor over the bytes of one message.
struct Buf {
  const char* p = nullptr;
  size_t left = 0;

  Status Need(uint64_t n) const {
    // Compared as 64-bit numbers before the pointer moves, so a huge count from the stream is
    // refused without overflowing.
    if (n > left) return Err(rt::Sprintf("count %d exceeds the %d bytes left", n, left));
    return Ok();
  }
  Result<uint64_t> Uint() {
    if (left == 0) return Err("unexpected end of message");
    uint8_t b = uint8_t(*p);
    p++;
    left--;
    if (b < 0x80) return b;
    // The reverse of AppendUint: FE read as a signed byte is -2, so two bytes follow, and 01 2C
    // gives 300. Bytes 80 to F7 would mean 9 to 128 bytes and are refused, as they do not fit 64
    // bits.
    int n = -int(int8_t(b));
    if (n > 8) return Err(rt::Sprintf("invalid unsigned integer length %d", n));
    if (size_t(n) > left) return Err("unexpected end of message");
    uint64_t u = 0;
    for (int i = 0; i < n; i++) u = (u << 8) | uint8_t(p[i]);
    p += n;
    left -= size_t(n);
    return u;
  }
  Result<int64_t> Int() {
    auto u = Uint();
    if (!u) return Err(u.error());
    // Undoes AppendInt: 5 has bit 0 set, 5 >> 1 is 2, and its complement is -3.
    return (*u & 1) ? int64_t(~(*u >> 1)) : int64_t(*u >> 1);
  }
  Result<std::string_view> Bytes() {
    auto n = Uint();
    if (!n) return Err(n.error());
    if (auto s = Need(*n); !s) return Err(s.error());
    // A view into the current message, valid until NextMessage replaces it, so values that are
    // kept copy it into a string.
    std::string_view out(p, size_t(*n));
    p += *n;
    left -= size_t(*n);
    return out;
  }
  Status Skip(uint64_t n) {
    if (auto s = Need(n); !s) return s;
    p += n;
    left -= size_t(n);
    return Ok();
  }
};

#define ZR_GOB_TRY(expr)                                     \
  do {                                                       \
    if (auto zr_s = (expr); !zr_s) return Err(zr_s.error()); \
  } while (0)

// Declares the unwrapped value, and a second variable with the suffix _r, in the enclosing scope.
// It is several statements, so it cannot be the body of an if without braces, and a case that uses
// it needs a block of its own.
#define ZR_GOB_ASSIGN(var, expr)             \
  auto var##_r = (expr);                     \
  if (!var##_r) return Err(var##_r.error()); \
  auto var = std::move(*var##_r)

// The local forms of the records that describe types.
struct DescriptionTypes {
  TypeRef common, array, slice, field, structt, map, encoder, wire;
  DescriptionTypes() {
    common = StructOf("CommonType", {{"Name", String()}, {"Id", Int()}});
    array = StructOf("arrayType", {{"CommonType", common}, {"Elem", Int()}, {"Len", Int()}});
    slice = StructOf("sliceType", {{"CommonType", common}, {"Elem", Int()}});
    field = StructOf("fieldType", {{"Name", String()}, {"Id", Int()}});
    structt = StructOf("structType", {{"CommonType", common}, {"Field", SliceOf(field)}});
    map = StructOf("mapType", {{"CommonType", common}, {"Key", Int()}, {"Elem", Int()}});
    encoder = StructOf("gobEncoderType", {{"CommonType", common}});
    wire = StructOf("wireType", {{"ArrayT", array},
                                 {"SliceT", slice},
                                 {"StructT", structt},
                                 {"MapT", map},
                                 {"GobEncoderT", encoder},
                                 {"BinaryMarshalerT", encoder},
                                 {"TextMarshalerT", encoder}});
  }
};

const DescriptionTypes& Desc() {
  static const DescriptionTypes* d = new DescriptionTypes();
  return *d;
}

Wire WireStruct(std::string name, std::vector<std::pair<std::string, int64_t>> fields) {
  Wire w;
  w.shape = Wire::kStruct;
  w.name = std::move(name);
  w.fields = std::move(fields);
  return w;
}

// A description is itself a record, so the types of its parts have to be known before the first
// one arrives. This table provides them along with the basic types.
const std::unordered_map<int64_t, Wire>& Predefined() {
  static const auto* m = [] {
    auto* m = new std::unordered_map<int64_t, Wire>();
    const std::pair<int64_t, Kind> basics[] = {
        {kBoolId, Kind::kBool},       {kIntId, Kind::kInt},
        {kUintId, Kind::kUint},       {kFloatId, Kind::kFloat},
        {kBytesId, Kind::kBytes},     {kStringId, Kind::kString},
        {kComplexId, Kind::kComplex}, {kInterfaceId, Kind::kInterface}};
    for (auto [id, k] : basics) {
      Wire w;
      w.basic = k;
      (*m)[id] = w;
    }
    (*m)[kWireTypeId] = WireStruct("wireType", {{"ArrayT", kArrayTypeId},
                                                {"SliceT", kSliceTypeId},
                                                {"StructT", kStructTypeId},
                                                {"MapT", kMapTypeId},
                                                {"GobEncoderT", kEncoderTypeId},
                                                {"BinaryMarshalerT", kEncoderTypeId},
                                                {"TextMarshalerT", kEncoderTypeId}});
    (*m)[kArrayTypeId] =
        WireStruct("arrayType", {{"CommonType", kCommonTypeId}, {"Elem", kIntId}, {"Len", kIntId}});
    (*m)[kCommonTypeId] = WireStruct("CommonType", {{"Name", kStringId}, {"Id", kIntId}});
    (*m)[kSliceTypeId] = WireStruct("sliceType", {{"CommonType", kCommonTypeId}, {"Elem", kIntId}});
    (*m)[kStructTypeId] =
        WireStruct("structType", {{"CommonType", kCommonTypeId}, {"Field", kFieldSliceId}});
    (*m)[kFieldTypeId] = WireStruct("fieldType", {{"Name", kStringId}, {"Id", kIntId}});
    Wire fs;
    fs.shape = Wire::kSlice;
    fs.name = "[]*gob.fieldType";
    fs.elem = kFieldTypeId;
    (*m)[kFieldSliceId] = fs;
    (*m)[kMapTypeId] =
        WireStruct("mapType", {{"CommonType", kCommonTypeId}, {"Key", kIntId}, {"Elem", kIntId}});
    (*m)[kEncoderTypeId] = WireStruct("gobEncoderType", {{"CommonType", kCommonTypeId}});
    return m;
  }();
  return *m;
}

TypeRef BasicType(Kind k) {
  switch (k) {
    case Kind::kBool:
      return Bool();
    case Kind::kInt:
      return Int();
    case Kind::kUint:
      return Uint();
    case Kind::kFloat:
      return Float();
    case Kind::kComplex:
      return Complex();
    case Kind::kBytes:
      return Bytes();
    case Kind::kString:
      return String();
    default:
      return Interface();
  }
}

}  // namespace

// The state of one stream. cur points into msg, and in holds what was read ahead beyond it.
struct Decoder::Impl {
  Reader read;
  Limits limits;
  std::unordered_map<int64_t, Wire> types;
  // Totals over the whole stream, not per message, so many small descriptions count against the
  // limits as well.
  size_t described = 0, description_bytes = 0;
  // LocalFor's types by wire type.
  std::unordered_map<int64_t, TypeRef> local_for;
  std::string in;  // bytes read from the stream and not yet used
  size_t in_pos = 0;
  std::string msg;  // the current message
  Buf cur;          // what is left of it
  // The first error, the plain end of input included; Decoder::Decode returns it from then on
  // without reading.
  std::optional<Error> broken;

  // ---- the stream ----

  // Makes at least n bytes available in `in`; false at the end of input.
  Result<bool> Fill(size_t n) {
    while (in.size() - in_pos < n) {
      // Moves the unused bytes to the front, so offsets taken before a call to Fill no longer hold
      // afterwards; callers count from in_pos again.
      if (in_pos > 0) {
        in.erase(0, in_pos);
        in_pos = 0;
      }
      const size_t have = in.size();
      // Asks for at least 4096 bytes, so small messages share a read. The reader may return fewer,
      // and the loop then asks again. With n = 10 and 4 bytes held, it asks for 4096 and not for
      // 6.
      const size_t want = std::max<size_t>(n - have, 4096);
      in.resize(have + want);
      auto r = read(in.data() + have, want);
      if (!r) {
        // Drops the room added for the read, so in holds nothing but bytes that came from the
        // stream.
        in.resize(have);
        return Err(r.error());
      }
      in.resize(have + *r);
      if (*r == 0) return false;
    }
    return true;
  }

  // The next message into `cur`. kEndOfInput when the stream ends before it.
  Status NextMessage(bool mid) {
    ZR_GOB_ASSIGN(any, Fill(1));
    if (!any) {
      // mid is set once a description has been read in this Decode. Ending there means the value
      // it announced is missing, which is an error and not the plain end of input.
      if (mid) return Err("unexpected EOF");
      return Err("EOF", ErrorKind::kEndOfInput);
    }
    uint8_t b = uint8_t(in[in_pos]);
    uint64_t n = b;
    size_t used = 1;
    if (b >= 0x80) {
      int k = -int(int8_t(b));
      if (k > 8) return Err(rt::Sprintf("invalid message length prefix %d", k));
      ZR_GOB_ASSIGN(all, Fill(1 + size_t(k)));
      if (!all) return Err("unexpected EOF");
      n = 0;
      for (int i = 0; i < k; i++) n = (n << 8) | uint8_t(in[in_pos + 1 + size_t(i)]);
      used += size_t(k);
    }
    // Checked before the Fill below, so a large announced length does not make the buffer grow to
    // that size.
    if (n > limits.max_message) {
      return Err(rt::Sprintf("message of %d bytes exceeds the limit of %d", n, limits.max_message));
    }
    ZR_GOB_ASSIGN(whole, Fill(used + size_t(n)));
    if (!whole) return Err("unexpected EOF");
    // Copied out because a later Fill may shift or reallocate in, while cur and the views taken
    // from it must stay valid for as long as the message is in use.
    msg.assign(in, in_pos + used, size_t(n));
    in_pos += used + size_t(n);
    cur = Buf{msg.data(), msg.size()};
    return Ok();
  }

  // ---- types ----

  Result<const Wire*> Lookup(int64_t id) {
    // The pointer stays valid while types are added: an unordered_map does not move its elements
    // when it grows. Decoding depends on this, since a record is read through its Wire while an
    // any-value inside it may add descriptions.
    auto& pre = Predefined();
    if (auto it = pre.find(id); it != pre.end()) return &it->second;
    if (auto it = types.find(id); it != types.end()) return &it->second;
    return Err(rt::Sprintf("type id %d not defined", id));
  }

  Status RecvType(int64_t id, Buf& b, int depth) {
    // An identifier keeps one meaning for the whole stream, so neither a reserved number nor one
    // already described can be given again.
    if (id < kFirstUserId || types.count(id) || Predefined().count(id)) {
      return Err(rt::Sprintf("duplicate type %d received", id));
    }
    if (described >= limits.max_types) {
      return Err(rt::Sprintf("more than %d types described", limits.max_types));
    }
    const size_t before = b.left;
    // Decoded like ordinary data with the built-in wire record, so malformed descriptions meet the
    // same range and depth checks.
    ZR_GOB_ASSIGN(v, DecodeStruct(Desc().wire.get(), kWireTypeId, b, depth + 1));
    description_bytes += before - b.left;
    if (description_bytes > limits.max_description_bytes) {
      return Err(rt::Sprintf("type descriptions exceed %d bytes", limits.max_description_bytes));
    }
    Wire w;
    int members = 0;
    // Field 0 of each member is the common part, and field 0 of that is the name.
    const auto common = [&](const Value& c) { w.name = c.FieldAt(0).AsString(); };
    const auto& r = v.Items();
    for (size_t i = 0; i < r.size(); i++) {
      const Value& m = r[i];
      // The description record has a slot for each sort of type and the sender fills one. The
      // index of the filled slot, in the order of DescriptionTypes, tells the shape.
      if (m.Absent()) continue;
      members++;
      common(m.FieldAt(0));
      switch (i) {
        case 0:
          w.shape = Wire::kArray;
          w.elem = m.FieldAt(1).AsInt();
          w.len = m.FieldAt(2).AsInt();
          // DecodeValue compares this length with an unsigned count, so it must not be negative.
          if (w.len < 0) return Err(rt::Sprintf("invalid array length %d", w.len));
          break;
        case 1:
          w.shape = Wire::kSlice;
          w.elem = m.FieldAt(1).AsInt();
          break;
        case 2:
          w.shape = Wire::kStruct;
          for (const auto& f : m.FieldAt(1).Items()) {
            w.fields.emplace_back(f.FieldAt(0).AsString(), f.FieldAt(1).AsInt());
          }
          break;
        case 3:
          w.shape = Wire::kMap;
          w.key = m.FieldAt(1).AsInt();
          w.elem = m.FieldAt(2).AsInt();
          break;
        default:
          w.shape = Wire::kOpaque;
          break;
      }
    }
    // An empty description and one that fills two slots are both refused.
    if (members != 1) return Err(rt::Sprintf("invalid description of type %d", id));
    // Component identifiers are not checked here, as they may be described later; Lookup reports
    // an undefined one when it is used.
    types[id] = std::move(w);
    described++;
    return Ok();
  }

  Status Deep(int depth) const {
    // Depth equal to the limit still passes. This bounds the recursion for types and values alike.
    if (depth > limits.max_depth) {
      return Err(rt::Sprintf("types nested more than %d deep", limits.max_depth));
    }
    return Ok();
  }

  // Whether values of wire type `id` can be read as `local`: the same kinds throughout, and
  // record fields of the same name of compatible types.
  Status Compatible(const Type& local, int64_t id, int depth,
                    std::map<std::pair<const Type*, int64_t>, bool>& seen) {
    ZR_GOB_TRY(Deep(depth));
    // A pair met before is either checked already or being checked further up, so Ok here leaves
    // the verdict to that visit. This ends the recursion for types that contain themselves.
    if (!seen.emplace(std::make_pair(&local, id), true).second) return Ok();
    ZR_GOB_ASSIGN(w, Lookup(id));
    const auto mismatch = [&] {
      return Err(rt::Sprintf("type mismatch: local %s cannot hold type %d", local.name, id));
    };
    // Basic kinds must match exactly: a local int does not accept a sent uint.
    if (int64_t b = BasicId(local.kind)) return b == id ? Ok() : mismatch();
    switch (local.kind) {
      case Kind::kArray:
        if (w->shape != Wire::kArray || w->len != local.len) return mismatch();
        return Compatible(*local.elem, w->elem, depth + 1, seen);
      case Kind::kSlice:
        if (w->shape != Wire::kSlice) return mismatch();
        return Compatible(*local.elem, w->elem, depth + 1, seen);
      case Kind::kMap:
        if (w->shape != Wire::kMap) return mismatch();
        ZR_GOB_TRY(Compatible(*local.key, w->key, depth + 1, seen));
        return Compatible(*local.elem, w->elem, depth + 1, seen);
      case Kind::kStruct: {
        if (w->shape != Wire::kStruct) return mismatch();
        // Fields known to one side alone are tolerated: those sent are skipped and those local
        // stay absent. If both records have fields and share no name, the types are taken as
        // unrelated.
        bool matched = false;
        for (const auto& [name, fid] : w->fields) {
          for (const auto& lf : local.fields) {
            if (lf.name != name) continue;
            matched = true;
            if (auto s = Compatible(*lf.type, fid, depth + 1, seen); !s) {
              return Err(rt::Sprintf("field %s of %s: %s", name, local.name, s.error().Text()));
            }
          }
        }
        if (!matched && !local.fields.empty() && !w->fields.empty()) {
          return Err(rt::Sprintf("type mismatch: no fields matched decoding into %s", local.name));
        }
        return Ok();
      }
      default:
        return mismatch();
    }
  }

  // A local type that holds every value of wire type `id` (for any-values). Made once per wire
  // type and shared: records used by several fields would otherwise be made once per path to
  // them, a count exponential in the nesting.
  Result<TypeRef> LocalFor(int64_t id, int depth) {
    if (auto it = local_for.find(id); it != local_for.end()) return it->second;
    ZR_GOB_ASSIGN(t, MakeLocalFor(id, depth));
    // Stored after the type is complete. A wire type that contains itself is thus not found on the
    // way down, and the recursion ends with the error from Deep.
    local_for.emplace(id, t);
    return t;
  }

  Result<TypeRef> MakeLocalFor(int64_t id, int depth) {
    ZR_GOB_TRY(Deep(depth));
    ZR_GOB_ASSIGN(w, Lookup(id));
    switch (w->shape) {
      case Wire::kBasic:
        return BasicType(w->basic);
      case Wire::kOpaque:
        return Bytes();
      case Wire::kSlice: {
        ZR_GOB_ASSIGN(e, LocalFor(w->elem, depth + 1));
        return SliceOf(e, w->name);
      }
      case Wire::kArray: {
        ZR_GOB_ASSIGN(e, LocalFor(w->elem, depth + 1));
        return ArrayOf(e, w->len, w->name);
      }
      case Wire::kMap: {
        ZR_GOB_ASSIGN(k, LocalFor(w->key, depth + 1));
        ZR_GOB_ASSIGN(e, LocalFor(w->elem, depth + 1));
        return MapOf(k, e, w->name);
      }
      case Wire::kStruct: {
        std::vector<Field> fields;
        for (const auto& [name, fid] : w->fields) {
          ZR_GOB_ASSIGN(t, LocalFor(fid, depth + 1));
          fields.push_back({name, t});
        }
        return StructOf(w->name, std::move(fields));
      }
    }
    return Err("unknown type shape");
  }

  // ---- values ----

  // A value of wire type `id`, kept as `local` (nullptr: read and dropped).
  Result<Value> DecodeValue(const Type* local, int64_t id, Buf& b, int depth) {
    // For kept values the local type must already match the wire type: the code below follows
    // local->elem and local->key without checking the kind. DecodeTop makes sure of it through
    // Compatible. A dropped value is still parsed in full, because that is how its end is found.
    ZR_GOB_TRY(Deep(depth));
    ZR_GOB_ASSIGN(w, Lookup(id));
    switch (w->shape) {
      case Wire::kBasic:
        switch (w->basic) {
          case Kind::kBool: {
            ZR_GOB_ASSIGN(u, b.Uint());
            if (u > 1) return Err(rt::Sprintf("invalid boolean %d", u));
            return local ? Value(u == 1) : Value();
          }
          case Kind::kInt: {
            ZR_GOB_ASSIGN(i, b.Int());
            return local ? Value(i) : Value();
          }
          case Kind::kUint: {
            ZR_GOB_ASSIGN(u, b.Uint());
            return local ? Value(u) : Value();
          }
          case Kind::kFloat: {
            ZR_GOB_ASSIGN(u, b.Uint());
            return local ? Value(BitsFloat(u)) : Value();
          }
          case Kind::kComplex: {
            ZR_GOB_ASSIGN(re, b.Uint());
            ZR_GOB_ASSIGN(im, b.Uint());
            return local ? Value(std::complex<double>(BitsFloat(re), BitsFloat(im))) : Value();
          }
          case Kind::kBytes:
          case Kind::kString: {
            ZR_GOB_ASSIGN(s, b.Bytes());
            return local ? Value(std::string(s)) : Value();
          }
          case Kind::kInterface:
            return DecodeAny(local != nullptr, b, depth);
          default:
            return Err("unknown basic type");
        }
      case Wire::kOpaque: {
        ZR_GOB_ASSIGN(s, b.Bytes());
        return local ? Value(std::string(s)) : Value();
      }
      case Wire::kArray:
      case Wire::kSlice: {
        ZR_GOB_ASSIGN(n, b.Uint());
        // An element takes at least one byte, so a count above the bytes left cannot be right. The
        // check comes before the loop, which would otherwise run on a count the message cannot
        // back.
        ZR_GOB_TRY(b.Need(n));
        if (w->shape == Wire::kArray && n != uint64_t(w->len)) {
          return Err(rt::Sprintf("array of %d elements holds %d", w->len, n));
        }
        List l;
        for (uint64_t i = 0; i < n; i++) {
          // A null local type is passed down, so nothing is built inside a value that is dropped.
          ZR_GOB_ASSIGN(e, DecodeValue(local ? local->elem.get() : nullptr, w->elem, b, depth + 1));
          if (local) l.items.push_back(std::move(e));
        }
        return local ? Value(std::move(l)) : Value();
      }
      case Wire::kMap: {
        ZR_GOB_ASSIGN(n, b.Uint());
        ZR_GOB_TRY(b.Need(n));
        Map m;
        for (uint64_t i = 0; i < n; i++) {
          ZR_GOB_ASSIGN(k, DecodeValue(local ? local->key.get() : nullptr, w->key, b, depth + 1));
          ZR_GOB_ASSIGN(e, DecodeValue(local ? local->elem.get() : nullptr, w->elem, b, depth + 1));
          if (local) m.entries.emplace_back(std::move(k), std::move(e));
        }
        return local ? Value(std::move(m)) : Value();
      }
      case Wire::kStruct:
        return DecodeStruct(local, id, b, depth);
    }
    return Err("unknown type shape");
  }

  Result<Value> DecodeStruct(const Type* local, int64_t id, Buf& b, int depth) {
    ZR_GOB_TRY(Deep(depth));
    ZR_GOB_ASSIGN(w, Lookup(id));
    if (w->shape != Wire::kStruct) return Err(rt::Sprintf("type %d is not a record", id));
    Record r;
    // Slots follow the local field order and start absent; fields the sender left out stay that
    // way.
    if (local) r.fields.resize(local->fields.size());
    int64_t field = -1;
    for (;;) {
      ZR_GOB_ASSIGN(delta, b.Uint());
      if (delta == 0) break;
      // The first test keeps the distance small enough for the signed sum in the second. In a
      // record of 4 fields with field = 1, a distance of 2 reaches the last field, 3, and a
      // distance of 3 is refused.
      if (delta > w->fields.size() || field + int64_t(delta) >= int64_t(w->fields.size())) {
        return Err(rt::Sprintf("field number out of range in record %d", id));
      }
      field += int64_t(delta);
      const auto& [name, fid] = w->fields[size_t(field)];
      // Stays null when no local field has this name, and the value is then read and dropped.
      const Type* lt = nullptr;
      size_t li = 0;
      if (local) {
        for (; li < local->fields.size(); li++) {
          if (local->fields[li].name == name) {
            lt = local->fields[li].type.get();
            break;
          }
        }
      }
      ZR_GOB_ASSIGN(v, DecodeValue(lt, fid, b, depth + 1));
      if (lt) r.fields[li] = std::move(v);
    }
    return local ? Value(std::move(r)) : Value();
  }

  // An any-value: the type name, descriptions of types not yet known, the type identifier, then
  // the value with its length in front.
  Result<Value> DecodeAny(bool keep, Buf& b, int depth) {
    ZR_GOB_ASSIGN(name, b.Bytes());
    if (name.empty()) return keep ? Value(Any{}) : Value();
    int64_t id = 0;
    for (;;) {
      // Descriptions may stand inside the any-value itself, each with a negative identifier. The
      // encoder here sends them ahead of the message instead; both forms are read.
      ZR_GOB_ASSIGN(i, b.Int());
      if (i >= 0) {
        id = i;
        break;
      }
      ZR_GOB_TRY(RecvType(-i, b, depth));
      // If bytes remain after a description, an unsigned number comes before the next identifier.
      // It is read to get past it, and its value is not used.
      if (b.left > 0) ZR_GOB_TRY(b.Uint().map([](uint64_t) {}));
    }
    ZR_GOB_ASSIGN(n, b.Uint());
    ZR_GOB_TRY(b.Need(n));
    // The value gets a cursor limited to its n bytes, and the outer cursor moves past them at
    // once. Reading goes on at the right place whatever the inner value uses.
    Buf inner{b.p, size_t(n)};
    b.p += n;
    b.left -= size_t(n);
    // Dropped without looking up its type. The descriptions above are kept all the same, as later
    // values may refer to them.
    if (!keep) return Value();
    ZR_GOB_ASSIGN(t, LocalFor(id, depth + 1));
    // The depth carries on from the outer value, so any-values nested in one another count towards
    // the same limit.
    ZR_GOB_ASSIGN(v, DecodeTop(*t, id, inner, depth + 1));
    Any a;
    a.name = std::string(name);
    a.type = t;
    a.value = std::make_shared<Value>(std::move(v));
    return Value(std::move(a));
  }

  // A value at the top of a message or inside an any-value.
  Result<Value> DecodeTop(const Type& local, int64_t id, Buf& b, int depth) {
    std::map<std::pair<const Type*, int64_t>, bool> seen;
    // The whole type is checked before a byte of the value is read, so a mismatch is reported even
    // when the field concerned was not sent.
    ZR_GOB_TRY(Compatible(local, id, depth, seen));
    if (local.kind == Kind::kStruct) return DecodeStruct(&local, id, b, depth);
    ZR_GOB_ASSIGN(delta, b.Uint());
    if (delta != 0) return Err("non-zero field delta for a single value");
    return DecodeValue(&local, id, b, depth);
  }

  Result<Value> Decode(const TypeRef& local) {
    bool mid = false;
    for (;;) {
      // Bytes left over from the last message are used first, so another identifier and value may
      // follow in the same message.
      if (cur.left == 0) ZR_GOB_TRY(NextMessage(mid));
      ZR_GOB_ASSIGN(id, cur.Int());
      // An identifier of zero or more ends the loop with a value; negative ones are descriptions,
      // and the loop reads on until the value they serve arrives.
      if (id >= 0) return DecodeTop(*local, id, cur, 0);
      ZR_GOB_TRY(RecvType(-id, cur, 0));
      if (cur.left != 0) return Err("extra data after a type description");
      mid = true;
    }
  }
};

#undef ZR_GOB_TRY
#undef ZR_GOB_ASSIGN

Decoder::Decoder(Reader read, Limits limits) : impl_(std::make_unique<Impl>()) {
  impl_->read = std::move(read);
  impl_->limits = limits;
}

// Defined here, where Impl is complete, as the unique_ptr needs the full type to delete it.
Decoder::~Decoder() = default;

Result<Value> Decoder::Decode(const TypeRef& local) {
  // After an error the position in the stream is unknown, so going on could read bytes from the
  // middle of a value as a new message.
  if (impl_->broken) return Err(*impl_->broken);
  auto r = impl_->Decode(local);
  if (!r) impl_->broken = r.error();
  return r;
}

}  // namespace zr::common::gob
