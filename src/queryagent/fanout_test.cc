#include "queryagent/fanout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "queryagent/testing/event.h"
#include "rt/task.h"

namespace zr::queryagent {
namespace {

using proto::query::QueryEventChannel;
using proto::query::QueryEventPtr;

class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard g(mu);
    if (line.find("Fanout did not write to channel!") != std::string_view::npos) lost++;
  }
  std::mutex mu;
  int lost = 0;
};

std::vector<uint64_t> DrainIds(QueryEventChannel& ch) {
  std::vector<uint64_t> ids;
  while (auto e = ch.Recv()) ids.push_back((*e)->QueryID());
  return ids;
}

std::vector<uint64_t> Seq(uint64_t n) {
  std::vector<uint64_t> v;
  for (uint64_t i = 1; i <= n; i++) v.push_back(i);
  return v;
}

TEST(FanOutTest, DroppingOutputLosesOnlyItsOwnCopies) {
  auto sink = std::make_shared<CaptureSink>();
  log::UseSink(sink);
  log::SetLevel(log::DEBUG);
  auto input = std::make_shared<QueryEventChannel>(4);
  auto outs = FanOut(input, 2, 1, 1);
  ASSERT_EQ(outs.size(), 2u);
  std::vector<uint64_t> metrics_ids;
  auto reader = rt::Go("metrics", [&] { metrics_ids = DrainIds(*outs[0]); });
  for (uint64_t i = 1; i <= 50; i++) {
    input->Send(testing::RedisEvent(i, "get", "", std::chrono::microseconds(1)));
  }
  input->Close();
  reader.join();
  log::SetLevel(log::INFO);

  EXPECT_EQ(metrics_ids, Seq(50));
  // The sample-selection output was never read: it kept the first two and is closed.
  EXPECT_EQ(DrainIds(*outs[1]), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(sink->lost, 48);
}

TEST(FanOutTest, BlockingOutputsLoseNothingAndShareTheEvent) {
  auto input = std::make_shared<QueryEventChannel>(4);
  auto outs = FanOut(input, 1, 2, 0);
  std::vector<QueryEventPtr> a, b;
  auto ra = rt::Go("a", [&] {
    while (auto e = outs[0]->Recv()) a.push_back(*e);
  });
  auto rb = rt::Go("b", [&] {
    while (auto e = outs[1]->Recv()) b.push_back(*e);
  });
  for (uint64_t i = 1; i <= 200; i++) input->Send(testing::RedisEvent(i, "set", "", {}));
  input->Close();
  ra.join();
  rb.join();
  ASSERT_EQ(a.size(), 200u);
  ASSERT_EQ(b.size(), 200u);
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(a[i]->QueryID(), i + 1);
    EXPECT_EQ(a[i].get(), b[i].get());
  }
}

// Full batches as a decoding thread hands them over, a quiet spell, a lone event, and the end
// right after a batch: nothing is lost or reordered on the blocking output, the dropping one
// passes what it passes in order, and both end.
TEST(FanOutTest, BurstsAQuietSpellAndTheEndArriveWhole) {
  auto input = std::make_shared<QueryEventChannel>(1024);
  auto outs = FanOut(input, 1024, 1, 1);
  std::vector<uint64_t> metrics_ids, sample_ids;
  auto rm = rt::Go("metrics", [&] { metrics_ids = DrainIds(*outs[0]); });
  auto rs = rt::Go("samples", [&] { sample_ids = DrainIds(*outs[1]); });
  std::vector<QueryEventPtr> burst;
  uint64_t id = 0;
  for (int b = 0; b < 4; b++) {
    burst.clear();
    for (int i = 0; i < 256; i++) burst.push_back(testing::RedisEvent(++id, "get", "", {}));
    ASSERT_TRUE(input->SendAll(burst.begin(), burst.end()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(input->Send(testing::RedisEvent(++id, "get", "", {})));
  burst.clear();
  for (int i = 0; i < 256; i++) burst.push_back(testing::RedisEvent(++id, "get", "", {}));
  ASSERT_TRUE(input->SendAll(burst.begin(), burst.end()));
  input->Close();
  rm.join();
  rs.join();
  EXPECT_EQ(metrics_ids, Seq(id));
  EXPECT_FALSE(sample_ids.empty());
  EXPECT_TRUE(std::adjacent_find(sample_ids.begin(), sample_ids.end(),
                                 std::greater_equal<uint64_t>()) == sample_ids.end());
}

// The run loop's shape: one blocking output and no dropping one. Its consumer sees every event
// in order and then the end, whether the events were sent before or after it started reading.
TEST(FanOutTest, SingleBlockingOutputSeesEveryEventThenTheEnd) {
  auto input = std::make_shared<QueryEventChannel>(8);
  auto outs = FanOut(input, 8, 1, 0);
  ASSERT_EQ(outs.size(), 1u);
  for (uint64_t i = 1; i <= 5; i++) ASSERT_TRUE(input->Send(testing::RedisEvent(i, "get", "", {})));
  std::vector<uint64_t> ids;
  auto reader = rt::Go("metrics", [&] { ids = DrainIds(*outs[0]); });
  for (uint64_t i = 6; i <= 300; i++) {
    ASSERT_TRUE(input->Send(testing::RedisEvent(i, "get", "", {})));
  }
  input->Close();
  reader.join();
  EXPECT_EQ(ids, Seq(300));
}

TEST(FanOutTest, NoOutputsStillDrainsTheInput) {
  auto input = std::make_shared<QueryEventChannel>(2);
  auto outs = FanOut(input, 2, 0, 0);
  EXPECT_TRUE(outs.empty());
  for (uint64_t i = 0; i < 20; i++) ASSERT_TRUE(input->Send(testing::RedisEvent(i, "get", "", {})));
  input->Close();
}

}  // namespace
}  // namespace zr::queryagent
