// Request bytes through the decoder, whole and split into two packets: neither may crash, and both
// must give the same commands. The first byte picks the digest mode, the second the split point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/redis/digester.h"
#include "proto/redis/decoder.h"
#include "proto/redis/testing/stream_driver.h"

namespace {

using namespace zr;
namespace redis = zr::proto::redis;

std::vector<std::tuple<std::string, std::string, std::string>> Decode(std::string_view in,
                                                                      size_t split) {
  // Every event takes at least five request bytes ("GET\r\n"), so the queue never fills.
  proto::query::QueryEventChannel ch(in.size() / 5 + 16);
  redis::RedisConnectionState st(&ch, true);
  st.OnClear();
  redis::testing::StreamDriver d(&st);
  const auto t0 = proto::tcp::Time(std::chrono::seconds(1700000000));
  if (split > 0) d.Request(in.substr(0, split), t0);
  if (split < in.size()) d.Request(in.substr(split), t0 + std::chrono::microseconds(5));
  d.Response(t0 + std::chrono::milliseconds(1));
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& e : redis::testing::Drain(ch))
    out.emplace_back(e->Verb(), e->Digest(), e->Text());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    core::digest::SetCollapsibleIdPrefix({":cart", "user", "/x"});
    core::digest::redis::ProcessCollapsibleSubpartPrefixes();
    return true;
  }();
  (void)once;
  if (size < 2 || size > (1 << 20)) return 0;
  static const core::digest::redis::DigestFlags kModes[] = {1, 2, 4};
  core::digest::redis::SetDigestFlags(kModes[data[0] % 3]);
  std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
  size_t split = in.empty() ? 0 : (size_t(data[1]) * 257) % in.size();
  auto whole = Decode(in, in.size());
  if (split > 0 && Decode(in, split) != whole) std::abort();
  return 0;
}
