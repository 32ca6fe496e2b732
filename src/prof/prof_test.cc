/*
 * Tests the option parser and the whole upload path. The upload tests run Profile on a thread of
 * its own against a local TLS server, while the test thread performs work that the sampler should
 * catch. The received body is then read back with pprof and searched for the name of the function
 * that did the work. The workload functions are therefore kept out of line, and their names are
 * part of what is tested.
 */
#include "prof/prof.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "prof/samplers.h"
#include "prof/testing/pprof_reader.h"
#include "rt/channel.h"
#include "rt/profiling.h"
#include "rt/task.h"
#include "rt/testing/subprocess.h"
#include "xnet/net.h"
#include "xnet/testing/fake_http.h"

namespace zr::prof {
namespace {

using namespace std::chrono_literals;
using testing::ReadWithPprof;
using xnet::testing::FakeResponse;
using xnet::testing::FakeServer;
using xnet::testing::RecordedRequest;

// Each rejected option goes through both ParseSpec and Profile, which must agree on the text.
// Accepted ones are only parsed, because Profile would run on until stopped.
TEST(ProfileSpecTest, BadValuesEndTheProfilerWithTheirError) {
  struct Case {
    std::string spec;
    std::string error;  // "" accepted
  };
  const Case cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/1s/2s", "prof: option 'cpu/1s/2s' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"cpu/abc", "prof: bad duration in option 'cpu/abc': invalid duration \"abc\""},
      {"heap/", "prof: bad duration in option 'heap/': invalid duration \"\""},
      // Shorter intervals would upload as fast as the service answers.
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': interval 0s is below the minimum of 1s"},
      {"mutex/999ms",
       "prof: bad duration in option 'mutex/999ms': interval 999ms is below the minimum of 1s"},
      {"disk/1m", "prof: bad profile type in option 'disk/1m'"},
      {"CPU/1m", "prof: bad profile type in option 'CPU/1m'"},
      {"cpu/1s", ""},
      {"heap/10m", ""},
      {"goroutine/1m30s", ""},
      {"threadcreate/1h", ""},
  };
  for (const auto& c : cases) {
    auto spec = ParseSpec(c.spec);
    if (c.error.empty()) {
      EXPECT_TRUE(spec.has_value()) << c.spec << ": " << spec.error().Text();
      continue;
    }
    ASSERT_FALSE(spec.has_value()) << c.spec;
    EXPECT_EQ(spec.error().Text(), c.error);
    // Profile itself ends at once with the same error, without setting anything up.
    auto st = Profile(nullptr, 1, "agent", c.spec);
    ASSERT_FALSE(st.has_value()) << c.spec;
    EXPECT_EQ(st.error().Text(), c.error);
  }
  // The table has rejected heap options too; none may have left the heap sampler on.
  EXPECT_EQ(HeapRate(), 0);
}

// ---- Work that each profile type must see, in functions of their own names. ----

std::atomic<bool> g_busy{true};

// Runs until g_busy turns false. The long inner loop keeps nearly all samples inside this
// function, and noinline gives it a frame to be found by.
__attribute__((noinline)) uint64_t BurnCpuForProfile() {
  uint64_t x = 1;
  while (g_busy.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 100000; i++) x = x * 6364136223846793005ULL + 1;
  }
  return x;
}

// Holds the blocks for the life of the process, so they count as in use as well as allocated.
std::vector<std::unique_ptr<char[]>> g_retained;
__attribute__((noinline)) void RetainAllocationsForProfile() {
  // Each 1024-byte block has a chance of about 22% at a rate of 4096 (1-e^-0.25), so some 440 of
  // the 2000 should be sampled.
  for (int i = 0; i < 2000; i++) g_retained.push_back(std::make_unique<char[]>(1024));
}

__attribute__((noinline)) void WaitOnChannelForProfile(rt::Channel<int>& ch) {
  for (int i = 0; i < 20; i++) (void)ch.Recv();
}

// Two of these take turns: each holds the lock a while and lets go a while, so the other one
// keeps finding it taken (only one contention in ten is recorded).
__attribute__((noinline)) void ContendLockForProfile(rt::profiling::Mutex& mu) {
  for (int i = 0; i < 400; i++) {
    {
      std::lock_guard g(mu);
      std::this_thread::sleep_for(100us);
    }
    std::this_thread::sleep_for(50us);
  }
}

__attribute__((noinline)) void ParkedTaskForProfile(rt::Channel<int>& ch) { (void)ch.Recv(); }

// Serves two types: the started task parks in ParkedTaskForProfile for the task profile, and this
// function is the one expected in the thread creation profile.
__attribute__((noinline)) std::jthread StartTaskForProfile(rt::Channel<int>& ch) {
  return rt::Go("parked-for-profile", [&ch] { ParkedTaskForProfile(ch); });
}

class ProfileUploadTest : public ::testing::Test {
 protected:
  ProfileUploadTest()
      : cert_file_("SSL_CERT_FILE", ca_file_.c_str()),
        proxy_env_("HTTPS_PROXY", nullptr),
        server_([this](const RecordedRequest& r) { return Answer(r); },
                ca_.Issue({}, {"127.0.0.1"})) {
    // Members are initialised before this body runs, so the environment and the server are ready
    // when the network and the client are set up.
    EXPECT_TRUE(xnet::NetSetup("", false, false));
    api_client::SetBaseURI(server_.URL() + "/api");
    client_ = api_client::NewClient("tok");
  }

  FakeResponse Answer(const RecordedRequest&) {
    // The exchange makes one request fail, however many arrive together.
    if (fail_first_.exchange(false)) return FakeResponse{500, "Internal Server Error", {}, "{}"};
    return FakeResponse{200, "OK", {}, "{}"};
  }

  // Runs Profile with `spec` beside `work` until `uploads` profiles were received; the upload
  // targets and the bodies of the profiles.
  std::vector<RecordedRequest> Run(const std::string& spec, const std::function<void()>& work,
                                   size_t uploads = 1) {
    // Profile blocks until it is stopped, hence the thread; result is written there and read after
    // the join.
    std::stop_source stop;
    Status result;
    std::thread profiler([&] {
      ProfileEnv env;
      env.stop = stop.get_token();
      result = Profile(client_, 42, "agent-x", spec, env);
    });
    work();
    // The limit starts after the work and keeps a missing upload from hanging the test; callers
    // check the number of requests themselves.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (server_.Requests().size() < uploads && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    stop.request_stop();
    profiler.join();
    EXPECT_TRUE(result.has_value()) << result.error().Text();
    // Holds everything since the fixture was built, including the uploads of earlier calls.
    return server_.Requests();
  }

  // The order of these members matters: the certificate file needs the CA, and the environment and
  // the server are initialised from them.
  xnet::testing::TestCA ca_;
  std::string ca_file_ = ca_.WriteCertFile();
  rt::testing::ScopedEnv cert_file_;
  rt::testing::ScopedEnv proxy_env_;
  std::atomic<bool> fail_first_{false};
  FakeServer server_;
  std::shared_ptr<api_client::Client> client_;
};

TEST_F(ProfileUploadTest, EveryTypeUploadsAProfileThatPprofReads) {
  // Nothing is sent here, so the task stays parked through the cases that look for it.
  rt::Channel<int> parked(1);
  std::jthread task;
  struct Case {
    std::string type;
    std::vector<std::string> sample_types;
    std::string function;  // the workload's function, by name
    std::function<void()> work;
  };
  // The order counts: "threadcreate" does no work of its own and relies on the thread started by
  // the "goroutine" case.
  const Case cases[] = {
      {"cpu",
       {"samples/count", "cpu/nanoseconds"},
       "BurnCpuForProfile",
       [] {
         // Set before the thread starts, or its loop could end at once. The thread is detached so
         // that work returns while it burns on; the case loop stops it by clearing g_busy.
         g_busy = true;
         std::thread([] { BurnCpuForProfile(); }).detach();
       }},
      {"heap",
       {"alloc_objects/count", "alloc_space/bytes", "inuse_objects/count", "inuse_space/bytes"},
       "RetainAllocationsForProfile",
       [] {
         // The sampler is on once Profile has logged its set-up.
         std::this_thread::sleep_for(200ms);
         RetainAllocationsForProfile();
       }},
      {"block",
       {"contentions/count", "delay/nanoseconds"},
       "WaitOnChannelForProfile",
       [] {
         // Waits for the set-up as the heap case does, and is short enough for the work to fall
         // within the first one-second interval.
         std::this_thread::sleep_for(200ms);
         static rt::Channel<int> ch(1);
         std::thread sender([] {
           for (int i = 0; i < 20; i++) {
             // The pause before each send makes the receiver find the channel empty and wait.
             std::this_thread::sleep_for(1ms);
             ch.Send(i);
           }
         });
         WaitOnChannelForProfile(ch);
         sender.join();
       }},
      {"mutex",
       {"contentions/count", "delay/nanoseconds"},
       "ContendLockForProfile",
       [] {
         std::this_thread::sleep_for(200ms);
         static rt::profiling::Mutex mu;
         std::thread a([] { ContendLockForProfile(mu); });
         ContendLockForProfile(mu);
         a.join();
       }},
      {"goroutine", {"goroutine/count"}, "ParkedTaskForProfile",
       [&] { task = StartTaskForProfile(parked); }},
      {"threadcreate", {"threadcreate/count"}, "StartTaskForProfile", [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The server keeps the requests of the earlier types, so this count is the index of the first
    // upload of this one. Later uploads that slip in before the stop are ignored.
    const size_t before = server_.Requests().size();
    auto requests = Run(c.type + "/1s", c.work, before + 1);
    g_busy = false;
    ASSERT_GT(requests.size(), before);
    const auto& r = requests[before];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v2/hosts/42/agents/agent-x/profiles/" + c.type);
    auto raw = ReadWithPprof(testing::ProfileFromUploadBody(r.Gunzipped()));
    ASSERT_TRUE(raw.ok) << raw.text;
    EXPECT_EQ(raw.sample_types, c.sample_types) << raw.text;
#ifdef ZR_SANITIZER
    // The sanitizer keeps its own operator new: the heap profile is valid and empty.
    if (c.type == "heap") continue;
#endif
    EXPECT_TRUE(raw.HasFunction(c.function)) << raw.text;
  }
  // Each type's set-up is undone when Profile returns.
  EXPECT_EQ(HeapRate(), 0);
  // Lets the parked task return, so that the join in the destructor of task can finish.
  parked.Close();
}

// Two requests are needed: the first is answered with 500, and the second shows that the loop
// survived it. More may arrive before the stop takes effect.
TEST_F(ProfileUploadTest, AFailedUploadIsLoggedAndTheNextIntervalGoesOn) {
  fail_first_ = true;
  auto requests = Run("threadcreate/1s", [] {}, 2);
  ASSERT_GE(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/api/v2/hosts/42/agents/agent-x/profiles/threadcreate");
  }
}

}  // namespace
}  // namespace zr::prof
