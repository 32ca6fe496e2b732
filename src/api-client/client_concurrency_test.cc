/*
 * Drives one client from several threads against a local TLS server while another thread polls the
 * package-wide statistics, then compares the client's counters with what the server recorded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api-client/client.h"
#include "rt/testing/subprocess.h"
#include "xnet/net.h"
#include "xnet/testing/fake_http.h"

namespace zr::api_client {
namespace {

using xnet::testing::FakeResponse;
using xnet::testing::FakeServer;
using xnet::testing::RecordedRequest;

// Every task shares one client: requests run at once while the traffic task reads the counters.
TEST(ClientConcurrency, ParallelRequestsAndStatisticsReaders) {
  xnet::testing::TestCA ca;
  std::string ca_file = ca.WriteCertFile();
  rt::testing::ScopedEnv env("SSL_CERT_FILE", ca_file.c_str());
  rt::testing::ScopedEnv proxy("HTTPS_PROXY", nullptr);
  FakeServer server(
      [](const RecordedRequest&) {
        // An empty body fits both operations, since neither passes a dest.
        return FakeResponse{200, "OK", {}, ""};
      },
      ca.Issue({}, {"127.0.0.1"}));
  ASSERT_TRUE(xnet::NetSetup("", false, false));
  SetBaseURI(server.URL() + "/api");
  auto client = NewClient("tok");

  constexpr int kThreads = 6, kEach = 15;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done.load()) {
      Stats s = GetStats();
      if (s.requests < last) ++failures;  // the counters only grow
      last = s.requests;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Event e;
        e.message = "m" + std::to_string(t * 100 + i);
        // Odd threads post events and even ones put an empty query list, so two per-path counters
        // grow at once.
        ApiResult r = t % 2 ? client->Events.Create(e) : client->Queries.BulkCreate({});
        if (!r.ok()) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after the workers have joined, so the reader keeps polling for as long as requests
  // run.
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  Stats s = client->GetStats();
  EXPECT_EQ(s.requests, uint64_t{kThreads * kEach});
  uint64_t sent = 0;
  // The client counts compressed bytes, so its total must match the bodies as received.
  for (const auto& r : server.Requests()) sent += r.body.size();
  EXPECT_EQ(s.bytes, sent);
  EXPECT_EQ(server.Requests().size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace zr::api_client
