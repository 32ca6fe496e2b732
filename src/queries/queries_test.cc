#include "queries/queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "checkin/checkin.h"
#include "checkin/testing/fakes.h"
#include "rt/testing/subprocess.h"
#include "xnet/net.h"
#include "xnet/testing/fake_http.h"

namespace zr::queries {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The service: records every batch, answers from a script, and reports each call on `calls`
// so that a test knows when the sender has handled a tick.
class FakeQueries : public ApiClient {
 public:
  api_client::ApiResult BulkCreate(const std::vector<Query>& queries) override {
    bool ok;
    {
      std::lock_guard g(mu_);
      batches_.push_back(queries);
      ok = fail_next_ == 0;
      if (fail_next_ > 0) fail_next_--;
    }
    calls.Send(queries.size());
    return ok ? checkin::testing::Answer(200, "200 OK")
              : checkin::testing::Failure("Put \"https://x/queries\": 503 Service Unavailable");
  }
  void FailNext(int n) {
    std::lock_guard g(mu_);
    fail_next_ = n;
  }
  std::vector<std::vector<Query>> Batches() const {
    std::lock_guard g(mu_);
    return batches_;
  }

  rt::Channel<size_t> calls{10000};

 private:
  mutable std::mutex mu_;
  int fail_next_ = 0;
  std::vector<std::vector<Query>> batches_;
};

class DigestQueueTest : public ::testing::Test {
 protected:
  void Make(int queue_size, int lru_size = 20000, int obfuscation = 0) {
    q_ = NewDigestQueue(queue_size, lru_size, obfuscation, api_, ticks_, [this] {
      quit_++;
      quits_.Send(1);
    });
  }
  // Queues ids first..first+n-1 and expects each to be new.
  void QueueNew(uint64_t first, int n) {
    for (int i = 0; i < n; i++) {
      ASSERT_EQ(Queue(first + uint64_t(i)), Queued) << i;
    }
  }
  QueueStatus Queue(uint64_t id) {
    return q_->QueueQueryDigest(id, 0, "", "GET ?" + std::to_string(id), std::nullopt);
  }
  // One tick that makes a request; its batch size.
  size_t TickWithRequest() {
    ticks_.Send(rt::Clock::time_point{});
    auto n = api_->calls.Recv();
    return n.value_or(0);
  }

  // The sender records its state after it has dealt with the answer.
  static void AwaitState(std::string_view word) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (checkin::Default().Get(kSenderTaskName) != word &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(checkin::Default().Get(kSenderTaskName), word);
  }

  std::shared_ptr<FakeQueries> api_ = std::make_shared<FakeQueries>();
  core::polytick::TickChannel ticks_{1};
  std::atomic<int> quit_{0};
  rt::Channel<int> quits_{10};
  std::unique_ptr<DigestQueue> q_;
};

TEST_F(DigestQueueTest, StatusOfEachOffer) {
  Make(500);
  EXPECT_EQ(Queue(7), Queued);
  EXPECT_EQ(Queue(7), Known);
  EXPECT_EQ(q_->QueueQueryDigest(0, 0, "", "GET ?", std::nullopt), Known);
  EXPECT_EQ(q_->QueueQueryDigest(8, 0, "", "", std::nullopt), Known);
  QueueNew(100, 499);
  // The 501st new digest finds the queue full and is not remembered.
  EXPECT_EQ(Queue(9), Discarded);
  EXPECT_EQ(Queue(9), Discarded);
  EXPECT_EQ(TickWithRequest(), 64u);  // the sender took everything waiting
  EXPECT_EQ(Queue(9), Queued);
  EXPECT_EQ(Queue(7), Known);
}

TEST_F(DigestQueueTest, BatchesGrowWhileTheServiceKeepsUp) {
  Make(500);
  QueueNew(1, 500);
  std::vector<size_t> sizes;
  for (int i = 0; i < 6; i++) sizes.push_back(TickWithRequest());
  EXPECT_THAT(sizes, ElementsAre(64, 64, 64, 128, 128, 52));
  AwaitState("OK");

  // The partial batch reset the success count: the batch stays 128 and needs three more full
  // batches in a row before it doubles again.
  QueueNew(1001, 500);
  sizes.clear();
  for (int i = 0; i < 4; i++) sizes.push_back(TickWithRequest());
  EXPECT_THAT(sizes, ElementsAre(128, 128, 128, 116));

  // Every digest went exactly once, in the order queued.
  q_->Close();
  std::vector<uint64_t> ids;
  for (const auto& b : api_->Batches()) {
    for (const auto& q : b) ids.push_back(q.id);
  }
  ASSERT_EQ(ids.size(), 1000u);
  for (size_t i = 0; i < 1000; i++) EXPECT_EQ(ids[i], i < 500 ? i + 1 : i + 501) << i;
}

TEST_F(DigestQueueTest, FailureKeepsOrDropsTheBacklog) {
  struct Case {
    int pending;
    bool dropped;
  } cases[] = {{300, true}, {200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    api_ = std::make_shared<FakeQueries>();
    Make(500);
    QueueNew(1, c.pending);
    api_->FailNext(1);
    EXPECT_EQ(TickWithRequest(), 64u);
    AwaitState("Error");
    if (c.dropped) {
      // The ids were forgotten: they are offered again when seen.
      EXPECT_EQ(Queue(1), Queued);
      EXPECT_EQ(Queue(uint64_t(c.pending)), Queued);
      EXPECT_EQ(TickWithRequest(), 2u);  // batch halved to 32; only the two re-queued
    } else {
      EXPECT_EQ(Queue(1), Known);
      EXPECT_EQ(TickWithRequest(), 32u);  // the backlog stayed, the batch halved
      EXPECT_EQ(api_->Batches()[1].front().id, 1u);
    }
    q_.reset();
  }
}

TEST_F(DigestQueueTest, ObfuscationLeavesTheDigestTextOut) {
  for (int obfuscation : {0, 1, 2, 3}) {
    SCOPED_TRACE(obfuscation);
    api_ = std::make_shared<FakeQueries>();
    Make(10, 100, obfuscation);
    EXPECT_EQ(q_->QueueQueryDigest(42, 0, "", "SET ? ?", std::nullopt), Queued);
    EXPECT_EQ(TickWithRequest(), 1u);
    auto b = api_->Batches();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0][0].id, 42u);
    EXPECT_EQ(b[0][0].digest, obfuscation >= 2 ? "" : "SET ? ?");
    q_.reset();
  }
}

TEST_F(DigestQueueTest, CloseSendsEverythingPendingAtOnce) {
  auto logs = checkin::testing::LogCapture::Install();
  log::SetLevel(log::DEBUG);
  Make(500);
  QueueNew(1, 500);
  EXPECT_EQ(TickWithRequest(), 64u);  // 436 held by the sender
  QueueNew(1001, 100);                // 100 more waiting in the queue
  q_->Close();                        // no tick: the close alone makes the sender flush
  auto b = api_->Batches();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].size(), 536u);
  EXPECT_EQ(b[1].front().id, 65u);
  EXPECT_EQ(b[1].back().id, 1100u);
  EXPECT_EQ(quit_.load(), 1);
  EXPECT_EQ(checkin::Default().Get(kSenderTaskName), "ExitedOK");
  EXPECT_EQ(q_->QueueQueryDigest(5000, 0, "", "GET ?", std::nullopt), Discarded);
  q_->Close();  // idempotent
  EXPECT_THAT(logs->Matching("-> QueryAPI: "),
              ElementsAre(HasSubstr("-> QueryAPI: [0000000000000001 0000000000000002 "
                                    "0000000000000003 0000000000000004 0000000000000005 "
                                    "0000000000000006 ...(58 more)]"),
                          HasSubstr("-> QueryAPI: [0000000000000041 ")));
  EXPECT_THAT(logs->Matching("Sent 536 Digests to the API without error"), ::testing::SizeIs(1));
  log::SetLevel(log::INFO);
  log::UseSink(nullptr);
}

TEST_F(DigestQueueTest, FailedSendIsLogged) {
  auto logs = checkin::testing::LogCapture::Install();
  Make(500);
  QueueNew(1, 3);
  api_->FailNext(1);
  EXPECT_EQ(TickWithRequest(), 3u);
  q_.reset();
  EXPECT_THAT(logs->Matching("WARN"),
              ElementsAre(HasSubstr("error sending 3 digests to the API: Put "
                                    "\"https://x/queries\": 503 Service Unavailable")));
  log::UseSink(nullptr);
}

TEST_F(DigestQueueTest, ClosedTickQueueEndsTheSenderWithoutSending) {
  Make(500);
  QueueNew(1, 10);
  ticks_.Close();
  ASSERT_TRUE(quits_.Recv());  // the sender ended on its own
  q_->Close();
  EXPECT_TRUE(api_->Batches().empty());
  EXPECT_EQ(quit_.load(), 1);
}

TEST_F(DigestQueueTest, StringShowsTheQueueAndTheLru) {
  Make(5, 3);
  QueueNew(1, 4);
  EXPECT_EQ(Queue(2), Known);
  EXPECT_EQ(q_->String(), "queue[5]:4 lru[3]:{2 4 3}");
}

TEST(NewDigestQueueTest, RefusesEmptySizes) {
  core::polytick::TickChannel ticks(1);
  auto api = std::make_shared<FakeQueries>();
  EXPECT_THROW(NewDigestQueue(0, 10, 0, api, ticks, nullptr), rt::Panic);
  EXPECT_THROW(NewDigestQueue(10, 0, 0, api, ticks, nullptr), rt::Panic);
}

// Digests still pending when the queue is closed reach the service through the real client:
// one PUT /queries with the ids as decimal texts, invalid UTF-8 replaced.
TEST(DigestQueueServiceTest, PendingDigestsReachTheServiceAtClose) {
  xnet::testing::TestCA ca;
  std::string ca_file = ca.WriteCertFile();
  rt::testing::ScopedEnv cert_file("SSL_CERT_FILE", ca_file.c_str());
  rt::testing::ScopedEnv proxy_env("HTTPS_PROXY", nullptr);
  xnet::testing::FakeServer server(
      [](const xnet::testing::RecordedRequest&) {
        return xnet::testing::FakeResponse{200, "OK", {}, ""};
      },
      ca.Issue({}, {"127.0.0.1"}));
  ASSERT_TRUE(xnet::NetSetup("", false, false));
  api_client::SetBaseURI(server.URL() + "/api");
  auto client = api_client::NewClient("tok");

  core::polytick::TickChannel ticks(1);
  auto q = NewDigestQueue(500, 20000, 0, ClientQueries(client), ticks, nullptr);
  EXPECT_EQ(q->QueueQueryDigest(18446744073709551615u, 0, "", "GET ?", std::nullopt), Queued);
  EXPECT_EQ(q->QueueQueryDigest(2, 0, "", std::string("HGET \xff ?"), std::nullopt), Queued);
  q->Close();

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/api/v2/queries");
  auto body = nlohmann::json::parse(reqs[0].Gunzipped());
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0]["id"], "18446744073709551615");
  EXPECT_EQ(body[0]["digest"], "GET ?");
  EXPECT_EQ(body[1]["id"], "2");
  EXPECT_EQ(body[1]["digest"], "HGET \xef\xbf\xbd ?");
}

}  // namespace
}  // namespace zr::queries
