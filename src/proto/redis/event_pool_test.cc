#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/digest/redis/digester.h"
#include "core/ident/ident.h"
#include "proto/redis/decoder.h"
#include "proto/redis/testing/resp.h"
#include "proto/redis/testing/stream_driver.h"
#include "rt/text.h"

namespace zr::proto::redis {
namespace {

using namespace std::chrono_literals;
using testing::Arr;
using testing::StreamDriver;

const tcp::Time kT1{std::chrono::seconds(1700000000)};

// Events are pooled per thread and handed between threads in batches: with several decoding
// threads, readers dropping events on other threads, events kept past the end of the thread that
// made them, and decoders ending with an event taken ahead, every event still reads exactly as
// decoded. (Run under ThreadSanitizer and AddressSanitizer this also checks the hand-offs.)
TEST(EventPool, EventsCrossThreadsAndOutliveTheirMakers) {
  core::digest::redis::SetDigestFlags(core::digest::redis::kDigestDefault);
  constexpr int kDecoders = 3;
  constexpr int kTurns = 400;
  constexpr int kPerTurn = 5;
  query::QueryEventChannel ch(64);
  std::mutex mu;
  std::vector<query::QueryEventPtr> kept;  // dropped by the test body, after the threads end
  std::vector<std::string> bad;
  auto check = [&](const query::QueryEventPtr& e) {
    // Origin 10.0.0.1:<port>; the key carries the decoder and the command's number.
    const std::string& t = e->Text();
    const bool ok = e->Verb() == "set" && e->Digest() == "set k? ?" && t.rfind("SET k", 0) == 0 &&
                    t.size() > 6 && e->TextEmptyReason().empty() &&
                    e->QueryID() == core::ident::IDFromString("set k? ?") &&
                    e->Origin().rfind("10.0.0.1:", 0) == 0 &&
                    t.substr(t.find(' ', 4) + 1) == "v" + t.substr(5, t.find(' ', 4) - 5);
    if (!ok) {
      std::lock_guard g(mu);
      bad.push_back(t + "|" + e->Digest() + "|" + e->Verb());
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; r++) {
    readers.emplace_back([&, r] {
      size_t n = 0;
      while (auto got = ch.Recv()) {
        check(*got);
        // Some are kept past every decoding thread's end; the rest dropped here at once.
        if (++n % 7 == size_t(r)) {
          std::lock_guard g(mu);
          kept.push_back(std::move(*got));
        }
      }
    });
  }
  std::vector<std::thread> decoders;
  for (int d = 0; d < kDecoders; d++) {
    decoders.emplace_back([&, d] {
      RedisConnectionState st(&ch, true);
      st.OnClear();
      StreamDriver drv(&st, 1000 + d);
      auto ts = kT1;
      for (int t = 0; t < kTurns; t++) {
        std::string req;
        for (int k = 0; k < kPerTurn; k++) {
          const std::string n = std::to_string(d) + "x" + std::to_string(t * kPerTurn + k);
          req += Arr({"SET", "k" + n, "v" + n});
        }
        // An unknown command last: the decoder keeps the event it took for it.
        req += Arr({"HELLO", "3"});
        drv.Request(req, ts);
        ts += 10us;
        drv.Response(ts);
      }
    });
  }
  for (auto& t : decoders) t.join();
  ch.Close();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(bad.empty()) << bad.size() << " wrong, first: " << bad.front();
  EXPECT_GT(kept.size(), 0u);
  for (const auto& e : kept) check(e);
  EXPECT_TRUE(bad.empty());
  kept.clear();
}

}  // namespace
}  // namespace zr::proto::redis
