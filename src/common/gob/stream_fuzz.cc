// The link stream decoder on arbitrary bytes: every input ends in records or an error, within the
// decoder's limits, never in a crash. Byte 0 picks the local record (bit 0: the link's
// three-field record or a record of every kind) and how the reads cut the input (bits 1-3: at
// most 1 << n bytes a read); the stream follows. The seeds are the oracle's streams behind a
// mode byte ({ printf '\x00'; stream_oracle encode-records; } > records) and two bad prefixes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/gob/gob.h"

using namespace zr::common::gob;

namespace {

TypeRef AgentRecord() {
  static const TypeRef t =
      StructOf("MetricAgentData", {{"Type", Uint()}, {"Name", String()}, {"Value", String()}});
  return t;
}

TypeRef EveryKind() {
  static const TypeRef t = [] {
    auto inner = StructOf("Inner", {{"A", Int()}, {"B", String()}});
    return StructOf("Kinds", {{"B", Bool()},
                              {"I", Int()},
                              {"U", Uint()},
                              {"F", Float()},
                              {"C", Complex()},
                              {"By", Bytes()},
                              {"S", String()},
                              {"Any", Interface()},
                              {"Arr", ArrayOf(Int(), 3)},
                              {"Sl", SliceOf(String())},
                              {"M", MapOf(String(), Int())},
                              {"St", inner},
                              {"P", inner},
                              {"SlSt", SliceOf(inner)},
                              {"Nested", SliceOf(SliceOf(Uint()))}});
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const size_t chunk = size_t(1) << ((mode >> 1) & 7);
  auto rest = std::make_shared<std::string>(reinterpret_cast<const char*>(data + 1), size - 1);
  auto pos = std::make_shared<size_t>(0);
  Decoder dec([rest, pos, chunk](char* p, size_t n) -> zr::Result<size_t> {
    size_t k = std::min({n, chunk, rest->size() - *pos});
    std::memcpy(p, rest->data() + *pos, k);
    *pos += k;
    return k;
  });
  const TypeRef local = (mode & 1) ? EveryKind() : AgentRecord();
  for (int i = 0; i < 10000; i++) {
    auto v = dec.Decode(local);
    if (!v) break;
    // What was decoded encodes again.
    Encoder enc([](std::string_view) { return zr::Ok(); });
    (void)enc.EncodeToString(local, *v);
  }
  return 0;
}
