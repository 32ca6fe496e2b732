#include "dbagent/tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "checkin/testing/fakes.h"
#include "log/log.h"

namespace zr::dbagent {
namespace tags_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The service: records every upload; an upload can be held until the test lets it answer.
class FakeTags : public TagService {
 public:
  api_client::ApiResult PutQueries(const std::vector<api_client::Query>& payload) override {
    calls.Send(payload);
    if (hold) released.Recv();
    return answer;
  }
  rt::Channel<std::vector<api_client::Query>> calls{100};
  rt::Channel<int> released{100};
  std::atomic<bool> hold{false};
  api_client::ApiResult answer = checkin::testing::Answer(200, "200 OK");
};

class ProcessTagsTest : public ::testing::Test {
 protected:
  void Start(bool with_stats = true) {
    settings_.agent_name = "zi-roraz-idaru";
    settings_.host_id = 9;
    settings_.clock = &clock_;
    settings_.uniform = [] { return 0.5; };  // every later upload 60 s after the one before
    task_ = std::jthread([this, with_stats] {
      ProcessTags(tags_, ticks_, api_, reporter_, with_stats ? &stats_ : nullptr, settings_);
    });
  }
  void Tag(uint64_t id, std::string key, std::string value) {
    tags_.Send(QueryTag{id, std::move(key), std::move(value)});
  }
  // One tick after `d`; the sample it made (tags sent before it are handled first).
  std::map<std::string, double> Tick(std::chrono::nanoseconds d = 1s) {
    clock_.Advance(d);
    ticks_.Send(clock_.Now());
    auto s = stats_.Recv();
    std::map<std::string, double> out;
    if (!s) return out;
    EXPECT_EQ(s->Host, 9u);
    for (auto& [name, sp] : s->Points) {
      EXPECT_EQ(sp.Type, 'g') << name;
      out[name.substr(std::string("agents.zi_roraz_idaru.querytag.").size())] = sp.Value;
    }
    return out;
  }
  void Stop() {
    ticks_.Close();
    task_.join();
  }

  rt::FakeClock clock_;
  TagSettings settings_;
  QueryTagChannel tags_{10000};
  core::polytick::TickChannel ticks_{1};
  core::telemetry::SampleChannel stats_{100};
  std::shared_ptr<FakeTags> api_ = std::make_shared<FakeTags>();
  ResultLogger reporter_;
  std::jthread task_;
};

// With no tag arriving (tagging is off in this agent) nothing is ever sent or uploaded.
TEST_F(ProcessTagsTest, IdleWithoutTags) {
  Start();
  for (int i = 0; i < 3; i++) {
    clock_.Advance(61s);
    ticks_.Send(clock_.Now());
  }
  Stop();
  EXPECT_EQ(stats_.Size(), 0u);
  EXPECT_EQ(api_->calls.Size(), 0u);
}

// A repeated tag is seen and dropped; the 301st new tag of the first period is discarded; the
// upload carries every query's tags; the limit then grows to 345.
TEST_F(ProcessTagsTest, LimitDuplicatesAndUpload) {
  auto logs = checkin::testing::LogCapture::Install();
  log::SetLevel(log::DEBUG);
  Start();
  Tag(7, "app", "web");
  Tag(7, "app", "web");
  Tag(7, "app", "cron");
  Tag(7, "route", "/a");
  for (int i = 0; i < 297; i++) Tag(100 + i, "app", "x");
  Tag(1000, "app", "late");  // the 301st new tag
  auto s = Tick();
  EXPECT_EQ(s["sketch.definitely_seen.tput"], 1);
  EXPECT_EQ(s["sketch.never_seen.tput"] + s["sketch.perhaps_seen.tput"], 300);
  EXPECT_EQ(s["discarded.tput"], 1);
  EXPECT_FALSE(s.contains("new.tput"));

  s = Tick(61s);  // past the first upload time, however late the task took its start time
  EXPECT_EQ(s["new.tput"], 300);
  EXPECT_EQ(s.size(), 1u);  // the counters went out with the tick before
  auto payload = api_->calls.Recv();
  ASSERT_TRUE(payload);
  ASSERT_EQ(payload->size(), 298u);
  const api_client::Query& first = (*payload)[0];
  EXPECT_EQ(first.id, 7u);
  EXPECT_EQ(first.digest, "");
  ASSERT_TRUE(first.tags);
  EXPECT_EQ(*first.tags, (std::map<std::string, std::vector<std::string>>{
                             {"app", {"web", "cron"}}, {"route", {"/a"}}}));
  EXPECT_THAT(logs->Matching("Sent tags for"), ElementsAre(HasSubstr("Sent tags for 298 queries")));

  for (int i = 0; i < 346; i++) Tag(5000 + i, "k", "v");
  // The task has taken every tag before the tick that reports them.
  for (int i = 0; i < 5000 && tags_.Size() > 0; i++) std::this_thread::sleep_for(1ms);
  s = Tick();
  EXPECT_EQ(s["discarded.tput"], 1);
  Stop();
  log::SetLevel(log::INFO);
  log::UseSink(nullptr);
}

// While an upload still runs, the next due tick reports send_wait and keeps the tags; they go
// with the first tick after the upload ended. A refused upload is logged and not retried.
TEST_F(ProcessTagsTest, OneUploadAtATime) {
  auto logs = checkin::testing::LogCapture::Install();
  api_->hold = true;
  api_->answer = checkin::testing::Answer(500, "500 Internal Server Error");
  Start();
  Tag(1, "a", "1");
  Tick();  // the task runs: its first upload is due within 61 s from here
  Tick(61s);
  ASSERT_TRUE(api_->calls.Recv());  // held
  Tag(2, "b", "2");
  auto s = Tick(61s);
  EXPECT_EQ(s["send_wait.tput"], 1);
  EXPECT_FALSE(s.contains("new.tput"));
  api_->hold = false;
  api_->released.Send(1);
  // The upload task gives its token back on its own time: tick until the tags go.
  std::optional<std::vector<api_client::Query>> second;
  // Every tick before the upload reports the wait; the tick of the upload reports the new tags,
  // and after it a tick may report nothing, so the test waits for the upload itself.
  for (int i = 0; i < 1000 && !second; i++) {
    s = Tick(1s);
    if (s.contains("new.tput")) {
      second = api_->calls.Recv();
    } else {
      EXPECT_EQ(s["send_wait.tput"], 1);
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].id, 2u);
  Stop();
  // The upload runs in a task of its own, which logs the refusal after the answer came.
  for (int i = 0; i < 5000 && logs->Matching("can't update tags").size() < 2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_THAT(logs->Matching("can't update tags"),
              ElementsAre(HasSubstr("can't update tags: HTTP 500"),
                          HasSubstr("can't update tags: HTTP 500")));
  log::UseSink(nullptr);
}

// Tags of query id 0 build an empty payload: nothing is sent and the next upload can start.
TEST_F(ProcessTagsTest, OnlyIdZeroSendsNothing) {
  EXPECT_TRUE(buildPayload({{0, {QueryTag{0, "a", "1"}}}}).empty());
  Start();
  Tag(0, "a", "1");
  Tick();  // the task runs: its first upload is due within 61 s from here
  EXPECT_EQ(Tick(61s)["new.tput"], 1);
  Tag(3, "c", "3");
  Tick(61s);
  auto p = api_->calls.Recv();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), 1u);
  Stop();
}

}  // namespace tags_test
}  // namespace zr::dbagent
