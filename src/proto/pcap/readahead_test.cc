// The capture loop of files and streams with its reader thread: what it hands over, and how it
// stops and resumes, set against the one-thread forms of the same handle.
#include "proto/pcap/readahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "proto/pcap/pcap.h"
#include "proto/pcap/testing/capture_writer.h"
#include "rt/task.h"

namespace zr::proto::pcap {
namespace {

namespace pt = zr::proto::pcap::testing;
using pkt::PktDecodeStatus;
using std::chrono::seconds;

class LineCapture : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  void Clear() {
    std::lock_guard lk(mu);
    lines.clear();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

constexpr const char* kServerFilter =
    "ip proto \\tcp and ((dst host 10.0.0.2 and dst port 6379) or (src host 10.0.0.2 and src port "
    "6379))";
const Ipv4Endpoint kServer{0x0200000a, 6379};

// Everything a receiver can tell of a frame.
std::string Describe(const pkt::TcpPacket& p) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(p.Timestamp.time_since_epoch()).count();
  return std::to_string(us) + " " + p.GetSrc() + ">" + p.GetDst() + " " + std::to_string(p.Seq) +
         "/" + std::to_string(p.AckSeq) + " " + std::to_string(p.Flags) + " " +
         std::string(p.Payload.begin(), p.Payload.end());
}

// Frames enough for many chunks: requests and responses of three clients of the server, traffic
// of another server that its filter rejects, frames that pass it and fail to decode, frames of
// another ethertype, and one frame close to the largest snap length.
std::vector<pt::Frame> ManyFrames(size_t n) {
  std::vector<pt::TcpFlow> flows;
  for (uint16_t i = 0; i < 3; ++i) flows.emplace_back("10.0.0.1", 40000 + i, "10.0.0.2", 6379);
  pt::TcpFlow other("10.0.0.1", 41000, "10.0.0.3", 6380);
  std::vector<pt::Frame> out;
  for (size_t i = 0; out.size() < n; ++i) {
    const std::string payload =
        "f" + std::to_string(i) + ":" + std::string((i * 37) % 1400, char('a' + i % 26));
    pt::TcpFlow& f = i % 11 == 5 ? other : flows[i % 3];
    pt::Frame fr =
        pt::MakeFrame(i % 2 ? f.Response(payload) : f.Request(payload), pt::Link::kEthernet);
    fr.ts += std::chrono::microseconds(i);
    if (i % 499 == 7) fr.bytes.resize(fr.bytes.size() - 1 - (i % 3));  // cut: fails to decode
    if (i % 701 == 9) fr.bytes[12] = 0x08, fr.bytes[13] = 0x06;        // another ethertype
    if (i == n / 2) {
      pt::Segment big = flows[0].Request(std::string(60000, 'B'));
      big.padding = 262144 - 60000 - 54 - 16;
      fr = pt::MakeFrame(big, pt::Link::kEthernet);
    }
    out.push_back(std::move(fr));
  }
  return out;
}

// The calling thread runs on one CPU until the object goes.
class OneCpu {
 public:
  OneCpu() {
    CPU_ZERO(&saved_);
    EXPECT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  }
  ~OneCpu() { sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_;
};

bool ReaderRunning() {
  for (const rt::TaskInfo& t : rt::RegisteredTasks()) {
    if (t.name == "pcap-readahead") return true;
  }
  return false;
}

// What one way of reading a handle saw.
struct Seen {
  std::vector<std::string> frames;
  uint32_t count = 0;
  std::vector<uint32_t> errors;
};

enum class Read { kLoop, kAllocating, kOneCpu, kCounted, kNextEx2 };

// Reads the whole of `h` in the way `how`; `fresh`: nothing was read before, so that a loop has
// its reader running from the first frame when the process may use several CPUs.
Seen ReadAll(Pcap& h, Read how, bool fresh = false) {
  Seen s;
  auto record = [&](pkt::TcpPacket& p) {
    s.frames.push_back(Describe(p));
    return false;
  };
  switch (how) {
    case Read::kLoop:
      h.LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& p) {
        if (fresh && s.frames.empty()) {
          EXPECT_EQ(ReaderRunning(), detail::MayUseSeveralCpus());
        }
        return record(p);
      });
      break;
    case Read::kAllocating:
      h.LoopWithCallback(0, record);
      break;
    case Read::kOneCpu: {
      OneCpu pin;
      h.LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& p) {
        if (s.frames.empty()) {
          EXPECT_FALSE(ReaderRunning());
        }
        return record(p);
      });
      break;
    }
    case Read::kCounted:
      for (uint32_t before = ~0u; h.PacketCount() != before;) {
        before = h.PacketCount();
        h.LoopWithCallbackAllocless(7, record);
      }
      break;
    case Read::kNextEx2:
      for (;;) {
        auto [p, rc] = h.NextEx2();
        if (p) record(*p);
        if (rc < 0) break;
      }
      break;
  }
  s.count = h.PacketCount();
  for (int st = 0; st < pkt::kNumDecodeStatuses; ++st) {
    s.errors.push_back(h.DecodeErrors(static_cast<PktDecodeStatus>(st)));
  }
  return s;
}

class ReadAheadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = pt::TempCaptureFile::Create(pt::Link::kEthernet, ManyFrames(6000));
    ASSERT_TRUE(f) << f.error().Text();
    file_ = new pt::TempCaptureFile(std::move(*f));
  }
  static void TearDownTestSuite() {
    delete file_;
    file_ = nullptr;
  }
  void SetUp() override {
    sink_ = std::make_shared<LineCapture>();
    log::UseSink(sink_);
    log::baseLogger().SetDateTime(false);
  }

  enum class Filter { kNone, kLibpcap, kHere };
  static std::unique_ptr<Pcap> Open(Filter filter, const std::string& path = file_->path()) {
    auto h = Pcap::OpenOffline(path);
    EXPECT_TRUE(h) << h.error().Text();
    if (!h) return nullptr;
    if (filter == Filter::kHere) (*h)->SetFilterShortcut({kServer});
    if (filter != Filter::kNone) {
      EXPECT_TRUE((*h)->Setfilter(kServerFilter));
    }
    return std::move(*h);
  }

  static pt::TempCaptureFile* file_;
  std::shared_ptr<LineCapture> sink_;
};
pt::TempCaptureFile* ReadAheadTest::file_ = nullptr;

TEST_F(ReadAheadTest, EveryWayOfReadingHandsOverTheSameFrames) {
  for (Filter filter : {Filter::kNone, Filter::kLibpcap, Filter::kHere}) {
    SCOPED_TRACE(::testing::Message() << "filter " << int(filter));
    auto base = Open(filter);
    ASSERT_TRUE(base);
    // The present one-thread path is the reference.
    const Seen want = ReadAll(*base, Read::kCounted);
    ASSERT_GT(want.frames.size(), 3000u);
    EXPECT_GT(want.errors[size_t(PktDecodeStatus::kShort)], 0u);
    if (filter == Filter::kNone) {
      EXPECT_GT(want.errors[size_t(PktDecodeStatus::kEth)], 0u);
    }
    for (Read how : {Read::kLoop, Read::kAllocating, Read::kOneCpu, Read::kNextEx2}) {
      SCOPED_TRACE(::testing::Message() << "read " << int(how));
      auto h = Open(filter);
      ASSERT_TRUE(h);
      const Seen got = ReadAll(*h, how, true);
      EXPECT_EQ(got.frames.size(), want.frames.size());
      EXPECT_TRUE(got.frames == want.frames);
      EXPECT_EQ(got.count, want.count);
      if (how == Read::kLoop || how == Read::kOneCpu) {
        EXPECT_EQ(got.errors, want.errors);
      } else {
        // These count every decode failure as unknown.
        uint32_t failed = 0;
        for (uint32_t n : want.errors) failed += n;
        EXPECT_EQ(got.errors[size_t(PktDecodeStatus::kUnknown)], failed);
      }
    }
  }
  EXPECT_TRUE(sink_->Lines().empty());
}

// A loop that ends early leaves the frames read ahead for the next read of the handle, whichever
// it is: every frame is handed over once, in order.
TEST_F(ReadAheadTest, FramesReadAheadComeFirstInTheNextRead) {
  auto ref = Open(Filter::kHere);
  ASSERT_TRUE(ref);
  const Seen all = ReadAll(*ref, Read::kCounted);
  const size_t n = all.frames.size();

  enum class Stop { kSinkTrue, kThrow, kBreakInside };
  for (Stop stop : {Stop::kSinkTrue, Stop::kThrow, Stop::kBreakInside}) {
    for (size_t k : {size_t{1}, size_t{2600}, n}) {
      for (Read resume : {Read::kLoop, Read::kCounted, Read::kNextEx2, Read::kOneCpu}) {
        SCOPED_TRACE(::testing::Message()
                     << "stop " << int(stop) << " at " << k << " resume " << int(resume));
        auto h = Open(Filter::kHere);
        ASSERT_TRUE(h);
        std::vector<std::string> first;
        auto run = [&] {
          h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& p) {
            first.push_back(Describe(p));
            if (first.size() < k) return false;
            if (stop == Stop::kThrow) throw std::runtime_error("decoder broke");
            if (stop == Stop::kBreakInside) h->BreakLoop();
            return stop == Stop::kSinkTrue;
          });
        };
        if (stop == Stop::kThrow) {
          EXPECT_THROW(run(), std::runtime_error);
        } else {
          run();
        }
        EXPECT_EQ(first.size(), k);
        Seen rest = ReadAll(*h, resume);
        first.insert(first.end(), rest.frames.begin(), rest.frames.end());
        EXPECT_EQ(first.size(), n);
        EXPECT_TRUE(first == all.frames);
        EXPECT_EQ(rest.count, all.count);
      }
    }
  }
  EXPECT_TRUE(sink_->Lines().empty());
}

// A counted loop counts the kept frames it hands over: it ends inside them when they outnumber
// its count, and reads on for the rest of its count when they do not.
TEST_F(ReadAheadTest, CountedLoopsCountKeptFrames) {
  auto h = Open(Filter::kLibpcap);
  ASSERT_TRUE(h);
  int seen = 0;
  h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++seen == 3; });
  EXPECT_EQ(h->PacketCount(), 3u);
  for (uint32_t count : {1u, 5u, 2u, 5000u}) {
    const uint32_t before = h->PacketCount();
    h->LoopWithCallbackAllocless(int(count), [&](pkt::TcpPacket&) { return false; });
    EXPECT_EQ(h->PacketCount() - before, count);
  }
}

TEST_F(ReadAheadTest, BreakFromAnotherThreadStopsPromptlyAndLosesNothing) {
  auto ref = Open(Filter::kNone);
  ASSERT_TRUE(ref);
  const Seen all = ReadAll(*ref, Read::kCounted);

  auto h = Open(Filter::kNone);
  ASSERT_TRUE(h);
  constexpr size_t kAt = 1800;
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, broken = false;
  std::vector<std::string> seen;
  size_t after_break = 0;
  std::jthread breaker([&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return reached; });
    h->BreakLoop();
    broken = true;
    cv.notify_all();
  });
  h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& p) {
    seen.push_back(Describe(p));
    std::unique_lock lk(mu);
    if (broken) ++after_break;
    if (seen.size() == kAt) {
      reached = true;
      cv.notify_all();
      EXPECT_TRUE(cv.wait_for(lk, seconds(10), [&] { return broken; }));
    }
    return false;
  });
  breaker.join();
  EXPECT_EQ(seen.size(), kAt);
  EXPECT_EQ(after_break, 0u);
  // The break was for that loop only.
  Seen rest = ReadAll(*h, Read::kLoop);
  seen.insert(seen.end(), rest.frames.begin(), rest.frames.end());
  EXPECT_TRUE(seen == all.frames);
  EXPECT_EQ(h->PacketCount(), all.count);
}

TEST_F(ReadAheadTest, BreakBeforeTheLoopEndsItAtOnce) {
  auto h = Open(Filter::kHere);
  ASSERT_TRUE(h);
  h->BreakLoop();
  int calls = 0;
  h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++calls, false; });
  EXPECT_EQ(calls, 0);
  h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++calls, false; });
  EXPECT_GT(calls, 3000);
}

// A stream's frames reach the loop as they arrive, not a chunk at a time; a break while the loop
// waits for more returns once the reader has its next frame, which the next loop hands over.
TEST_F(ReadAheadTest, StreamFramesArriveOneByOneAndABreakWhileWaitingKeepsTheRest) {
  pt::TcpFlow f("10.0.0.1", 40000, "10.0.0.2", 6379);
  std::vector<pt::Segment> segs;
  for (int i = 0; i < 40; ++i) segs.push_back(f.Request("s" + std::to_string(i)));
  auto bytes = pt::CaptureBytes(pt::Link::kEthernet, segs);
  ASSERT_TRUE(bytes);
  const size_t split = 24;  // the file header alone first, then frames one at a time
  // Offsets of the record boundaries in the capture bytes.
  std::vector<size_t> ends;
  for (size_t off = 24; off + 16 <= bytes->size();) {
    uint32_t caplen;
    std::memcpy(&caplen, bytes->data() + off + 8, 4);
    off += 16 + caplen;
    ends.push_back(off);
  }
  ASSERT_EQ(ends.size(), 40u);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto write_to = [&](size_t from, size_t to) {
    while (from < to) {
      const ssize_t n = ::write(fds[1], bytes->data() + from, to - from);
      ASSERT_GT(n, 0);
      from += size_t(n);
    }
  };
  write_to(0, split);
  auto h = Pcap::OpenOffline("", fds[0]);
  ASSERT_TRUE(h) << h.error().Text();
  ::close(fds[0]);

  std::mutex mu;
  std::condition_variable cv;
  size_t seen = 0;
  std::jthread feeder([&] {
    // Frame by frame: the next one goes only once the loop has the one before.
    for (size_t i = 0; i < 10; ++i) {
      write_to(i ? ends[i - 1] : split, ends[i]);
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, seconds(10), [&] { return seen == i + 1; })) {
        ADD_FAILURE() << "frame " << i << " never reached the loop";
        break;
      }
    }
    // The loop now waits for the reader, which waits for the pipe.
    (*h)->BreakLoop();
    write_to(ends[9], bytes->size());
    ::close(fds[1]);
  });
  std::vector<std::string> first;
  (*h)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& p) {
    first.push_back(Describe(p));
    std::lock_guard lk(mu);
    ++seen;
    cv.notify_all();
    return false;
  });
  feeder.join();
  EXPECT_EQ(first.size(), 10u);
  EXPECT_EQ((*h)->PacketCount(), 10u);
  (*h)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& p) {
    first.push_back(Describe(p));
    return false;
  });
  ASSERT_EQ(first.size(), 40u);
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_TRUE(first[i].ends_with(" s" + std::to_string(i))) << first[i];
  }
  EXPECT_EQ((*h)->PacketCount(), 40u);
}

// A file cut inside its last frame: every whole frame first, then libpcap's error, once, however
// the reading is split.
TEST_F(ReadAheadTest, TruncatedFileDeliversWholeFramesThenWarnsOnce) {
  auto bytes = pt::CaptureBytes(pt::Link::kEthernet, ManyFrames(4000));
  ASSERT_TRUE(bytes);
  auto cut = pt::TempCaptureFile::Create(pt::Link::kEthernet, std::vector<pt::Frame>{});
  ASSERT_TRUE(cut);
  {
    std::ofstream out(cut->path(), std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), std::streamsize(bytes->size() - 10));
  }
  auto ref = Open(Filter::kNone, cut->path());
  ASSERT_TRUE(ref);
  const Seen all = ReadAll(*ref, Read::kCounted);
  ASSERT_EQ(all.count, 3999u);

  enum class Way { kLoop, kOneCpu, kStopThenLoop, kStopThenNextEx2 };
  for (Way way : {Way::kLoop, Way::kOneCpu, Way::kStopThenLoop, Way::kStopThenNextEx2}) {
    SCOPED_TRACE(::testing::Message() << "way " << int(way));
    sink_->Clear();
    auto h = Open(Filter::kNone, cut->path());
    ASSERT_TRUE(h);
    std::vector<std::string> seen;
    bool warned_early = false;
    auto record = [&](pkt::TcpPacket& p) {
      if (!sink_->Lines().empty()) warned_early = true;
      seen.push_back(Describe(p));
      return false;
    };
    if (way == Way::kLoop) {
      h->LoopWithCallbackAllocless(0, record);
    } else if (way == Way::kOneCpu) {
      OneCpu pin;
      h->LoopWithCallbackAllocless(0, record);
    } else {
      // Stopped near the end: the reader has met the error by then.
      const size_t stop_at = all.frames.size() - 2;
      h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& p) {
        record(p);
        return seen.size() == stop_at;
      });
      EXPECT_TRUE(sink_->Lines().empty());
      if (way == Way::kStopThenLoop) {
        h->LoopWithCallbackAllocless(0, record);
      } else {
        for (;;) {
          auto [p, rc] = h->NextEx2();
          if (p) record(*p);
          if (rc < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(h->GetErr().Text().find("truncated dump file"), std::string::npos);
            break;
          }
        }
      }
    }
    EXPECT_FALSE(warned_early);
    EXPECT_TRUE(seen == all.frames);
    EXPECT_EQ(h->PacketCount(), all.count);
    // The one-frame read returns the error instead of logging it.
    const size_t warnings = way == Way::kStopThenNextEx2 ? 0 : 1;
    auto lines = sink_->Lines();
    ASSERT_EQ(lines.size(), warnings);
    if (warnings) {
      EXPECT_NE(lines[0].find("[WARN] "), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("pcap_loop failure: truncated dump file"), std::string::npos)
          << lines[0];
    }
    // Reported once: the next loop meets the end of the file quietly.
    h->LoopWithCallbackAllocless(0, record);
    EXPECT_EQ(sink_->Lines().size(), warnings);
    EXPECT_EQ(seen.size(), all.frames.size());
  }
}

// The backlog on its own: frames hand out in order across chunks, its first chunk's memory stays
// until the next call, and frames added after a drained first chunk still come out.
TEST(BacklogTest, HandsOutInOrderAndKeepsTheLastFrameValid) {
  auto chunk = [](std::initializer_list<std::string> frames) {
    size_t need = 0;
    for (const auto& f : frames) need += detail::Chunk::RecordSize(uint32_t(f.size()));
    auto c = std::make_unique<detail::Chunk>(need);
    size_t at = 0;
    for (const auto& f : frames) {
      pcap_pkthdr h{};
      h.caplen = h.len = uint32_t(f.size());
      at = c->Put(at, h, reinterpret_cast<const u_char*>(f.data()));
    }
    c->end.store(at);
    c->sealed.store(true);
    return c;
  };
  std::deque<std::unique_ptr<detail::Chunk>> chunks;
  chunks.push_back(chunk({"a", "bb"}));
  chunks.push_back(chunk({}));
  chunks.push_back(chunk({"ccc"}));
  // Positioned after "a", as a loop that stopped there leaves it.
  detail::Backlog b(std::move(chunks), detail::Chunk::RecordSize(1));
  std::vector<std::string> out;
  pcap_pkthdr h;
  const u_char* bytes = nullptr;
  ASSERT_FALSE(b.Empty());
  while (b.Next(&h, &bytes)) {
    out.emplace_back(reinterpret_cast<const char*>(bytes), h.caplen);
    if (out.back() == "ccc") {
      EXPECT_TRUE(b.Empty());
      const std::string late = "dddd";
      pcap_pkthdr lh{};
      lh.caplen = lh.len = 4;
      b.Append(lh, reinterpret_cast<const u_char*>(late.data()));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 3), "ccc");
      EXPECT_FALSE(b.Empty());
    }
  }
  EXPECT_EQ(out, (std::vector<std::string>{"bb", "ccc", "dddd"}));
  EXPECT_TRUE(b.Empty());
}

}  // namespace
}  // namespace zr::proto::pcap
