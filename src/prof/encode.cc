/*
 * Turns a ProfileData into profile.proto bytes and gzips them. The samples drive the encoding:
 * stack addresses ask for location ids, a new location may add a function, and names pass through
 * one string table that hands out indexes. Locations and functions gather in side buffers while
 * the samples are written and are appended afterwards. The string table goes out once the last
 * index has been taken, so whatever needs a string must be encoded before it.
 */
#include "prof/encode.h"

#include <zlib.h>

#include <map>
#include <unordered_map>

#include "prof/symbols.h"
#include "rt/text.h"

namespace zr::prof {
namespace {

// Field numbers of profile.proto.
enum : int {
  // Numbers restart within each message, so equal values under different prefixes are unrelated.
  kProfileSampleType = 1, kProfileSample = 2, kProfileMapping = 3, kProfileLocation = 4,
  kProfileFunction = 5, kProfileStringTable = 6, kProfileTimeNanos = 9,
  kProfileDurationNanos = 10, kProfilePeriodType = 11, kProfilePeriod = 12,
  kValueTypeType = 1, kValueTypeUnit = 2,
  kSampleLocationId = 1, kSampleValue = 2, kSampleLabel = 3,
  kLabelKey = 1, kLabelStr = 2,
  kMappingId = 1, kMappingStart = 2, kMappingLimit = 3, kMappingOffset = 4,
  kMappingFilename = 5, kMappingHasFunctions = 7,
  kLocationId = 1, kLocationMappingId = 2, kLocationAddress = 3, kLocationLine = 4,
  kLineFunctionId = 1,
  kFunctionId = 1, kFunctionName = 2, kFunctionSystemName = 3,
};

// Writes the protobuf wire format. A nested message is built in a Writer of its own and then
// embedded with Bytes, because its length has to precede its content.
class Writer {
 public:
  void Varint(uint64_t v) {
    // Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC
    // 0x02.
    while (v >= 0x80) {
      out_ += char(uint8_t(v) | 0x80);
      v >>= 7;
    }
    out_ += char(v);
  }
  void Uint(int field, uint64_t v) {
    Varint(uint64_t(field) << 3);
    Varint(v);
  }
  // A negative value goes out as its 64-bit two's complement, which takes ten bytes.
  void Int(int field, int64_t v) { Uint(field, uint64_t(v)); }
  void Bytes(int field, std::string_view b) {
    Varint(uint64_t(field) << 3 | 2);
    Varint(b.size());
    out_ += b;
  }
  void Packed(int field, const std::vector<uint64_t>& v) {
    Writer w;
    for (uint64_t x : v) w.Varint(x);
    Bytes(field, w.out_);
  }
  std::string& str() { return out_; }

 private:
  std::string out_;
};

class Strings {
 public:
  // The format requires entry 0 to be the empty string.
  Strings() { Index(""); }
  int64_t Index(const std::string& s) {
    auto [it, added] = ids_.emplace(s, int64_t(list_.size()));
    if (added) list_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::unordered_map<std::string, int64_t> ids_;
  std::vector<std::string> list_;
};

}  // namespace

std::string EncodeProfile(const ProfileData& p) {
  const Symbols syms = Symbols::Load();
  Strings strings;
  Writer out;
  auto value_type = [&](int field, const ValueType& vt) {
    Writer w;
    w.Int(kValueTypeType, strings.Index(vt.type));
    w.Int(kValueTypeUnit, strings.Index(vt.unit));
    out.Bytes(field, w.str());
  };
  for (const auto& vt : p.sample_types) value_type(kProfileSampleType, vt);

  // One location per distinct address; a return address is looked up one byte back, inside
  // the call, so that a call that ends its function names that function.
  std::map<uint64_t, uint64_t> locations;    // address -> id
  std::map<std::string, uint64_t> functions;  // name -> id
  Writer locs, funcs;
  auto location = [&](uint64_t addr) -> uint64_t {
    // The size is read before the insertion, so ids start at 1; the format wants ids that are not
    // zero.
    auto [it, added] = locations.emplace(addr, locations.size() + 1);
    if (!added) return it->second;
    Writer l;
    l.Uint(kLocationId, it->second);
    const int m = syms.MappingAt(addr);
    // Must match the numbering of the mapping loop below, where index 0 has id 1.
    if (m >= 0) l.Uint(kLocationMappingId, uint64_t(m) + 1);
    l.Uint(kLocationAddress, addr);
    const std::string name = syms.FunctionAt(addr);
    if (!name.empty()) {
      // Keyed by name, so addresses within one function share a single entry.
      auto [f, fadded] = functions.emplace(name, functions.size() + 1);
      if (fadded) {
        Writer fw;
        fw.Uint(kFunctionId, f->second);
        fw.Int(kFunctionName, strings.Index(name));
        fw.Int(kFunctionSystemName, strings.Index(name));
        funcs.Bytes(kProfileFunction, fw.str());
      }
      Writer line;
      line.Uint(kLineFunctionId, f->second);
      l.Bytes(kLocationLine, line.str());
    }
    locs.Bytes(kProfileLocation, l.str());
    return it->second;
  };
  for (const auto& s : p.samples) {
    Writer w;
    std::vector<uint64_t> ids;
    ids.reserve(s.stack.size());
    for (size_t i = 0; i < s.stack.size(); i++) {
      uint64_t addr = reinterpret_cast<uintptr_t>(s.stack[i]);
      // Skipped before the subtraction, which would wrap 0 round to the highest address. A return
      // address 0x1005 is looked up as 0x1004, while an exact leaf stays as it is.
      if (addr == 0) continue;
      if (!(i == 0 && s.exact_leaf)) addr -= 1;
      ids.push_back(location(addr));
    }
    w.Packed(kSampleLocationId, ids);
    std::vector<uint64_t> values;
    for (int64_t v : s.values) values.push_back(uint64_t(v));
    w.Packed(kSampleValue, values);
    for (const auto& [k, v] : s.labels) {
      Writer l;
      l.Int(kLabelKey, strings.Index(k));
      l.Int(kLabelStr, strings.Index(v));
      w.Bytes(kSampleLabel, l.str());
    }
    out.Bytes(kProfileSample, w.str());
  }
  for (size_t i = 0; i < syms.Mappings().size(); i++) {
    const auto& m = syms.Mappings()[i];
    Writer w;
    w.Uint(kMappingId, i + 1);
    w.Uint(kMappingStart, m.start);
    w.Uint(kMappingLimit, m.limit);
    w.Uint(kMappingOffset, m.offset);
    w.Int(kMappingFilename, strings.Index(m.file));
    w.Uint(kMappingHasFunctions, 1);
    out.Bytes(kProfileMapping, w.str());
  }
  out.str() += locs.str();
  out.str() += funcs.str();
  const int64_t time_nanos = p.time_nanos, duration = p.duration_nanos, period = p.period;
  // Interned ahead of the table loop: an index taken after it would point past the entries
  // written.
  const int64_t period_type = strings.Index(p.period_type.type);
  const int64_t period_unit = strings.Index(p.period_type.unit);
  for (const auto& s : strings.list()) out.Bytes(kProfileStringTable, s);
  if (time_nanos) out.Int(kProfileTimeNanos, time_nanos);
  if (duration) out.Int(kProfileDurationNanos, duration);
  {
    Writer w;
    w.Int(kValueTypeType, period_type);
    w.Int(kValueTypeUnit, period_unit);
    out.Bytes(kProfilePeriodType, w.str());
  }
  if (period) out.Int(kProfilePeriod, period);
  // str() returns a reference, so without the move the whole buffer would be copied.
  return std::move(out.str());
}

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 16 + 15: a gzip wrapper around a full-window deflate stream.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Err("gzip: cannot start the compressor");
  // The whole output must fit, since deflate is called a single time with Z_FINISH; the resize
  // cuts off the spare.
  std::string out(deflateBound(&zs, uLong(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t n = zs.total_out;
  deflateEnd(&zs);
  // Z_STREAM_END alone means a complete stream; the compressor has been released by now on either
  // path.
  if (rc != Z_STREAM_END) return Err(rt::Sprintf("gzip: compression failed (%d)", rc));
  out.resize(n);
  return out;
}

Result<std::string> CompressedProfile(const ProfileData& p) { return Gzip(EncodeProfile(p)); }

}  // namespace zr::prof
