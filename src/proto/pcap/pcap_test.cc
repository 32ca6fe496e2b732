/*
 * Exercises the capture handle end to end: temporary capture files, a pipe, standard input and the
 * loopback device of a private network namespace are read through the loops, and delivered
 * packets, counters and log lines are compared with exact expectations. MixedFrames and
 * FilterEdgeFrames build the input, and Text turns a packet into a string while the callback still
 * runs, because the handle reuses its packet record. PcapTest installs a fresh log sink before
 * each test, so a loop that ended quietly can be told from one that failed. The tests that need a
 * namespace are skipped without root.
 */
#include "proto/pcap/pcap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "log/log.h"
#include "proto/pcap/testing/capture_writer.h"
#include "sys/ps/testing/netns.h"

namespace zr::proto::pcap {
namespace {

namespace pt = zr::proto::pcap::testing;
using pkt::PktDecodeStatus;

// Keeps log lines in memory so that a test can assert both what was logged and that nothing was.
// Writing and reading take the same mutex, so a line logged by a capture thread may arrive while
// the test reads.
class LineCapture : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  }
  // Returns a copy made under the lock; the caller can index it freely while further lines arrive.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class PcapTest : public ::testing::Test {
 protected:
  // Each test gets its own sink, so lines logged by an earlier test cannot satisfy or break its
  // assertions. Timestamps are switched off to keep the line text the same from run to run.
  void SetUp() override {
    sink = std::make_shared<LineCapture>();
    log::UseSink(sink);
    log::baseLogger().SetDateTime(false);
  }
  std::shared_ptr<LineCapture> sink;
};

// A short conversation with two frames that cannot be decoded in the middle.
std::vector<pt::Frame> MixedFrames() {
  // Five frames result: request, cut request, ARP, response, IPv6 request. Three decode and two do
  // not, and the tests below rely on these counts and on this order.
  pt::TcpFlow f("10.0.0.1", 40000, "10.0.0.2", 6379);
  std::vector<pt::Frame> frames;
  frames.push_back(pt::MakeFrame(f.Request("*1\r\n$4\r\nPING\r\n"), pt::Link::kEthernet));
  pt::Frame cut = pt::MakeFrame(f.Request("cut-by-snaplen"), pt::Link::kEthernet);
  // Dropping the last 4 bytes leaves the lengths in the IP header larger than the captured data,
  // which decodes to kShort. The headers stay whole, so a port filter still matches this frame.
  cut.bytes.resize(cut.bytes.size() - 4);
  frames.push_back(cut);
  pt::Frame arp = pt::MakeFrame(f.ClientAck(), pt::Link::kEthernet);
  // Bytes 12 and 13 of an Ethernet frame hold the type; 0x0806 is ARP, so the decoder stops at the
  // link layer with kEth although a TCP segment follows.
  arp.bytes[12] = 0x08, arp.bytes[13] = 0x06;
  frames.push_back(arp);
  frames.push_back(pt::MakeFrame(f.Response("+PONG\r\n"), pt::Link::kEthernet));
  pt::TcpFlow f6("::1", 50000, "::1", 6379);
  // The last frame must stay decodable and last: the truncation test cuts into it and expects the
  // two good frames before it to arrive.
  frames.push_back(pt::MakeFrame(f6.Request("v6"), pt::Link::kEthernet));
  return frames;
}

std::string Text(const pkt::TcpPacket& p) {
  return p.GetSrc() + ">" + p.GetDst() + " " + std::string(p.Payload.begin(), p.Payload.end());
}

// Collects what the direct form of the loop hands over.
class CollectingSink final : public FrameSink {
 public:
  // Returning false keeps the loop going, so a count of 0 runs it to the end of the file.
  bool OnFrame(pkt::TcpPacket& p) override {
    seen.push_back(Text(p));
    return false;
  }
  std::vector<std::string> seen;
};

TEST_F(PcapTest, FileLoopDecodesCountsAndSkipsBadFrames) {
  auto file = pt::TempCaptureFile::Create(pt::Link::kEthernet, MixedFrames());
  ASSERT_TRUE(file) << file.error().Text();
  // The same frames reach a std::function callback and a direct receiver.
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "receiver" : "callback");
    // A new handle for each form starts the counters at zero and reads from the first frame again.
    auto h = Pcap::OpenOffline(file->path());
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ((*h)->FileName, file->path());
    EXPECT_EQ((*h)->Datalink(), DLT_EN10MB);
    // The snapshot length is filled in when the file is opened; no setter has been called here.
    EXPECT_EQ((*h)->Snaplen, 262144);
    std::vector<std::string> seen;
    if (direct) {
      CollectingSink sink;
      (*h)->LoopWithSinkAllocless(0, sink);
      seen = sink.seen;
    } else {
      (*h)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& p) {
        seen.push_back(Text(p));
        return false;
      });
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1:40000>10.0.0.2:6379 *1\r\n$4\r\nPING\r\n",
                                              "10.0.0.2:6379>10.0.0.1:40000 +PONG\r\n",
                                              "[::1]:50000>[::1]:6379 v6"}));
    // Frames that fail to decode are counted too: 3 delivered plus 2 failed make 5.
    EXPECT_EQ((*h)->PacketCount(), 5u);
    EXPECT_EQ((*h)->DecodeErrors(PktDecodeStatus::kShort), 1u);
    EXPECT_EQ((*h)->DecodeErrors(PktDecodeStatus::kEth), 1u);
    // Successful decodes are not entered in the error counters, so the kOk slot stays 0.
    EXPECT_EQ((*h)->DecodeErrors(PktDecodeStatus::kOk), 0u);
    // Reaching the end of the file is a normal end of the loop and logs nothing, even though two
    // frames failed to decode.
    EXPECT_TRUE(sink->Lines().empty());
    // Savefiles have no kernel counters.
    EXPECT_FALSE((*h)->Getstats());
  }
}

TEST_F(PcapTest, AllocatingLoopCountsEveryFailureAsUnknown) {
  auto file = pt::TempCaptureFile::Create(pt::Link::kEthernet, MixedFrames());
  ASSERT_TRUE(file);
  auto h = Pcap::OpenOffline(file->path());
  ASSERT_TRUE(h);
  std::vector<pkt::TcpPacket> kept;
  (*h)->LoopWithCallback(0, [&](pkt::TcpPacket& p) {
    // The reference is valid only during the callback, so the record is copied first and Save is
    // called on the copy that is kept.
    kept.push_back(p);
    kept.back().Save();
    return false;
  });
  EXPECT_EQ(kept.size(), 3u);
  // The cut frame and the ARP frame both land in kUnknown, 1 + 1 = 2, while the allocation-free
  // loop splits them into kShort and kEth.
  EXPECT_EQ((*h)->DecodeErrors(PktDecodeStatus::kUnknown), 2u);
  EXPECT_EQ((*h)->DecodeErrors(PktDecodeStatus::kShort), 0u);
}

TEST_F(PcapTest, CallbackStopsLoopQuietlyAndExceptionsComeBackAfterTheLoop) {
  auto file = pt::TempCaptureFile::Create(pt::Link::kEthernet, MixedFrames());
  ASSERT_TRUE(file);
  {
    auto h = Pcap::OpenOffline(file->path());
    ASSERT_TRUE(h);
    // The first call returns true and stops the loop. With a count of 0, a loop that ignored the
    // result would go on to the other two decodable frames and leave calls at 3.
    int calls = 0;
    (*h)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++calls == 1; });
    EXPECT_EQ(calls, 1);
    // The four frames after the stop are not handed over, so they do not appear in the counter
    // either.
    EXPECT_EQ((*h)->PacketCount(), 1u);
    EXPECT_TRUE(sink->Lines().empty());
  }
  {
    auto h = Pcap::OpenOffline(file->path());
    ASSERT_TRUE(h);
    int calls = 0;
    // The exception has to reach the caller after libpcap has returned, not unwind through its C
    // frames. The lambda needs its explicit bool return type because its body has no return
    // statement to deduce one from.
    EXPECT_THROW((*h)->LoopWithCallbackAllocless(0,
                                                 [&](pkt::TcpPacket&) -> bool {
                                                   ++calls;
                                                   throw std::runtime_error("decoder broke");
                                                 }),
                 std::runtime_error);
    EXPECT_EQ(calls, 1) << "the loop stops at the first exception";
  }
}

TEST_F(PcapTest, TruncatedFileLogsLoopFailure) {
  auto bytes = pt::CaptureBytes(pt::Link::kEthernet, MixedFrames());
  ASSERT_TRUE(bytes);
  // An empty capture is created just for its temporary path; the content is replaced below by the
  // shortened bytes.
  auto dir = pt::TempCaptureFile::Create(pt::Link::kEthernet, std::vector<pt::Frame>{});
  ASSERT_TRUE(dir);
  {
    std::ofstream out(dir->path(), std::ios::binary | std::ios::trunc);
    // Ten bytes fewer than the full capture cut into the data of the last record, whose header
    // then promises more bytes than the file holds. The four records before it stay intact.
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size() - 10));
  }
  auto h = Pcap::OpenOffline(dir->path());
  ASSERT_TRUE(h);
  int calls = 0;
  (*h)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++calls, false; });
  // Of the four intact frames the cut request and the ARP frame do not decode, so the callback
  // sees the PING request and the PONG response before the read error.
  EXPECT_EQ(calls, 2);
  auto lines = sink->Lines();
  // One failed loop gives exactly one warning, carrying libpcap's own error text.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN] "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("pcap_loop failure: truncated dump file"), std::string::npos) << lines[0];
}

TEST_F(PcapTest, StreamFromDescriptorLeavesCallersDescriptorOpen) {
  auto bytes = pt::CaptureBytes(pt::Link::kLinuxSll, std::vector<pt::Segment>{pt::Segment{}});
  ASSERT_TRUE(bytes);
  int fds[2];
  // The pipe starts non-blocking on purpose: a read from it before the writer has delivered would
  // fail with EAGAIN instead of waiting, so opening the stream must switch it to blocking.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  // Writes from a second thread, so the reader can open the stream while bytes are still on their
  // way. Closing the write end afterwards is what gives the reader its end of file; without it the
  // loop would wait for more data.
  std::thread writer([&] {
    // The reader switched the pipe to blocking mode; this side shares the flag.
    size_t off = 0;
    while (off < bytes->size()) {
      ssize_t n = ::write(fds[1], bytes->data() + off, bytes->size() - off);
      // A short write moves the offset by what was taken, and a failed one leaves it in place so
      // that the same bytes are tried again.
      if (n > 0) off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  {
    auto h = Pcap::OpenOffline("", fds[0]);
    ASSERT_TRUE(h) << h.error().Text();
    // A duplicated descriptor shares its file status flags with the original, so the switch to
    // blocking mode is visible through the caller's descriptor as well.
    EXPECT_EQ(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ((*h)->Datalink(), DLT_LINUX_SLL);
    int calls = 0;
    (*h)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& p) {
      EXPECT_EQ(p.GetDst(), "10.0.0.2:6379");
      return ++calls, false;
    });
    EXPECT_EQ(calls, 1);
    (*h)->Close();
    (*h)->Close();
  }
  writer.join();
  // F_GETFD would return -1 on a closed descriptor; getting FD_CLOEXEC back shows that it is open
  // and that its own flag is unchanged after two Close calls and the handle's destruction.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), FD_CLOEXEC) << "the caller's descriptor stays open";
  EXPECT_EQ(::close(fds[0]), 0);
}

TEST_F(PcapTest, OpenErrors) {
  auto missing = Pcap::OpenOffline("/nonexistent/zr.pcap");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("No such file"), std::string::npos)
      << missing.error().Text();

  auto dir = pt::TempCaptureFile::Create(pt::Link::kEthernet, std::vector<pt::Frame>{});
  ASSERT_TRUE(dir);
  { std::ofstream(dir->path(), std::ios::trunc) << "this is not a capture file at all\n"; }
  auto junk = Pcap::OpenOffline(dir->path());
  ASSERT_FALSE(junk);
  EXPECT_NE(junk.error().Text().find("unknown file format"), std::string::npos)
      << junk.error().Text();

  // An empty name selects the descriptor, and -1 is not one, so opening fails with an error result
  // instead of producing a handle.
  auto no_stream = Pcap::OpenOffline("", -1);
  EXPECT_FALSE(no_stream);
}

// A file larger than the read buffer arrives whole and in order, through a descriptor that a
// child process does not inherit.
TEST_F(PcapTest, LargeFileReadsWholeThroughAPrivateDescriptor) {
  pt::TcpFlow f("10.0.0.1", 40000, "10.0.0.2", 6379);
  std::vector<pt::Segment> segs;
  for (int i = 0; i < 4000; ++i) {
    // The number in front and a length that cycles through 0 to 299 make each payload predictable
    // from its index, so a lost, repeated, reordered or shifted record shows up. Payload number
    // 301, for example, is "301:x".
    segs.push_back(f.Request(std::to_string(i) + ":" + std::string(size_t(i % 300), 'x')));
  }
  auto file = pt::TempCaptureFile::Create(pt::Link::kEthernet, segs);
  ASSERT_TRUE(file);
  auto h = Pcap::OpenOffline(file->path());
  ASSERT_TRUE(h) << h.error().Text();

  // Stays -1 when no descriptor refers to the file, so the comparison below also fails if the
  // handle's descriptor is not found.
  int cloexec = -1;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[4096];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
    // readlink does not terminate its result, so the string is built from the returned length. The
    // link text is the path of the open file, which finds the handle's descriptor without access
    // to its private members.
    if (n > 0 && std::string(link, size_t(n)) == file->path()) {
      cloexec = ::fcntl(fd, F_GETFD) & FD_CLOEXEC;
    }
  }
  EXPECT_EQ(cloexec, FD_CLOEXEC);

  int next = 0;
  (*h)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& p) {
    const std::string want = std::to_string(next) + ":" + std::string(size_t(next % 300), 'x');
    EXPECT_EQ(std::string(p.Payload.begin(), p.Payload.end()), want);
    return ++next, false;
  });
  EXPECT_EQ(next, 4000);
  EXPECT_EQ((*h)->PacketCount(), 4000u);
}

// A file with nanosecond timestamps reads at microsecond precision, like every other source; "-"
// names the standard input.
TEST_F(PcapTest, NanosecondFileAndStandardInput) {
  pt::Segment seg = pt::TcpFlow("10.0.0.1", 40000, "10.0.0.2", 6379).Request("PING");
  auto bytes = pt::CaptureBytes(pt::Link::kEthernet, std::vector<pt::Segment>{seg});
  ASSERT_TRUE(bytes);
  ASSERT_GE(bytes->size(), 24u + 16u);
  std::string nano = *bytes;
  // The magic number 0xa1b23c4d in little-endian order, which marks a capture file whose fractions
  // are nanoseconds.
  const uint8_t magic[4] = {0x4d, 0x3c, 0xb2, 0xa1};
  std::memcpy(nano.data(), magic, 4);
  const uint32_t frac = 123456789;  // ns
  // The file header takes 24 bytes and the first record begins with 4 bytes of seconds, so the
  // fraction sits at offset 28. It is copied in host byte order, which has to agree with the magic
  // number above.
  std::memcpy(nano.data() + 24 + 4, &frac, 4);
  auto file = pt::TempCaptureFile::Create(pt::Link::kEthernet, std::vector<pt::Frame>{});
  ASSERT_TRUE(file);
  { std::ofstream(file->path(), std::ios::binary | std::ios::trunc) << nano; }

  const auto want = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                    std::chrono::microseconds(123456);
  auto read_one = [&](const std::string& name) {
    auto h = Pcap::OpenOffline(name);
    ASSERT_TRUE(h) << h.error().Text();
    int calls = 0;
    (*h)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& p) {
      EXPECT_EQ(p.Timestamp, want);
      EXPECT_EQ(std::string(p.Payload.begin(), p.Payload.end()), "PING");
      return ++calls, false;
    });
    EXPECT_EQ(calls, 1);
  };
  read_one(file->path());

  // Standard input belongs to the whole test process, so it is saved here and put back after the
  // read. The assertions inside read_one return from that lambda only, which means a failure there
  // still reaches the restoring dup2.
  const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(saved, 0);
  const int in = ::open(file->path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_EQ(::dup2(in, 0), 0);
  ::close(in);
  read_one("-");
  ASSERT_EQ(::dup2(saved, 0), 0);
  ::close(saved);
}

TEST_F(PcapTest, FilterInstallsAndRejects) {
  auto file = pt::TempCaptureFile::Create(pt::Link::kEthernet, MixedFrames());
  ASSERT_TRUE(file);
  auto h = Pcap::OpenOffline(file->path());
  ASSERT_TRUE(h);
  // A filter that does not compile leaves the handle usable and is not recorded: Filters holds
  // just the second expression afterwards.
  auto bad = (*h)->Setfilter("tcp port nonsense-port");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Text().empty());
  auto n = (*h)->Setfilter("tcp dst port 6379");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_GT(*n, 0u);
  EXPECT_EQ((*h)->Filters, std::vector<std::string>{"tcp dst port 6379"});
  std::vector<std::string> seen;
  (*h)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& p) {
    seen.push_back(p.GetDst());
    return false;
  });
  // The response is filtered out; the cut request is still counted as a decode failure.
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.2:6379", "[::1]:6379"}));
  // Three frames pass the filter: the PING request, the cut request and the IPv6 request. Two are
  // delivered and one fails to decode.
  EXPECT_EQ((*h)->DecodeErrors(PktDecodeStatus::kShort), 1u);
}

// Frames around the edges of what a server filter passes, on a link whose IP header starts at
// `ip`: the handle that recognises server traffic itself must deliver exactly what libpcap's own
// filtering delivers.
std::vector<pt::Frame> FilterEdgeFrames(pt::Link link, size_t ip) {
  pt::TcpFlow f("10.0.0.1", 40000, "10.0.0.2", 6379);
  pt::TcpFlow other_port("10.0.0.1", 40001, "10.0.0.2", 6380);
  pt::TcpFlow other_host("10.0.0.1", 40002, "10.0.0.3", 6379);
  pt::TcpFlow second("10.0.0.7", 40003, "10.0.0.8", 7000);
  pt::TcpFlow v6("::1", 40004, "::1", 6379);
  std::vector<pt::Frame> out;
  // Builds a frame and lets the edit change raw bytes afterwards, so headers can be made
  // inconsistent in ways a segment description would not allow.
  auto add = [&](const pt::Segment& s, const std::function<void(pt::Frame&)>& edit = nullptr) {
    pt::Frame fr = pt::MakeFrame(s, link);
    if (edit) edit(fr);
    out.push_back(std::move(fr));
  };
  add(f.Request("GET a\r\n"));
  add(f.Response("+OK\r\n"));
  add(other_port.Request("GET b\r\n"));
  add(other_host.Request("GET c\r\n"));
  add(second.Request("GET d\r\n"));
  add(second.Response("+D\r\n"));
  add(v6.Request("GET e\r\n"));
  // A first fragment passes; a later one carries no ports.
  add(f.Request("first fragment"), [&](pt::Frame& fr) { fr.bytes[ip + 6] = 0x20; });
  // Byte 7 is the low part of the fragment offset, counted in units of 8 bytes: 0x10 is 16 units,
  // or 128 bytes into the datagram.
  add(f.Request("later fragment"), [&](pt::Frame& fr) { fr.bytes[ip + 7] = 0x10; });
  add(f.Request("udp"), [&](pt::Frame& fr) { fr.bytes[ip + 9] = 17; });
  // The header length the IP header declares moves the ports a filter reads.
  for (uint8_t ihl : {0x40, 0x43, 0x46, 0x4f}) {
    add(f.Request("ihl"), [&](pt::Frame& fr) { fr.bytes[ip] = ihl; });
  }
  // Cut before the ports, and before the destination address.
  add(f.Request("cut"), [&](pt::Frame& fr) { fr.bytes.resize(ip + 22); });
  add(f.Request("cut"), [&](pt::Frame& fr) { fr.bytes.resize(ip + 18); });
  if (link == pt::Link::kEthernet) {
    pt::Segment tagged = f.Request("tagged");
    // A VLAN tag moves the IP header 4 bytes back, so the shortcut's untagged layout does not
    // apply and the filter program has to decide.
    tagged.tags = {0x8100};
    add(tagged);
  }
  return out;
}

TEST_F(PcapTest, FilterShortcutDeliversWhatTheFilterDelivers) {
  const std::vector<std::pair<std::string, std::vector<Ipv4Endpoint>>> filters = {
      {"ip proto \\tcp and ((dst host 10.0.0.2 and dst port 6379) or (src host 10.0.0.2 and src "
       "port 6379))",
       {{0x0200000a, 6379}}},
      {"tcp and ((dst port 6379 and (dst host 10.0.0.2 or dst host 10.0.0.3)) or (src port 6379 "
       "and (src host 10.0.0.2 or src host 10.0.0.3)))",
       {{0x0200000a, 6379}, {0x0300000a, 6379}}},
      {"ip proto \\tcp and ((dst host 10.0.0.8 and dst port 7000) or (src host 10.0.0.8 and src "
       "port 7000) or (dst host 10.0.0.2 and dst port 6379) or (src host 10.0.0.2 and src port "
       "6379))",
       {{0x0800000a, 7000}, {0x0200000a, 6379}}},
  };
  struct Seen {
    std::vector<std::string> frames;
    uint32_t count = 0;
    std::vector<uint32_t> errors;
    bool operator==(const Seen&) const = default;
  };
  for (auto [link, ip] :
       {std::pair{pt::Link::kEthernet, size_t{14}}, std::pair{pt::Link::kLinuxSll, size_t{16}}}) {
    auto file = pt::TempCaptureFile::Create(link, FilterEdgeFrames(link, ip));
    ASSERT_TRUE(file);
    for (const auto& [expr, endpoints] : filters) {
      SCOPED_TRACE(::testing::Message() << "dlt " << pt::Dlt(link) << " " << expr);
      // mode 0: libpcap filters; 1: the handle filters with the shortcut; 2: the same, one frame
      // at a time; 3: the same, in counted loops of two.
      std::vector<Seen> seen(4);
      for (int mode = 0; mode < 4; ++mode) {
        auto h = Pcap::OpenOffline(file->path());
        ASSERT_TRUE(h);
        // The shortcut must be declared before Setfilter, as it affects how the filters that
        // follow are applied.
        if (mode > 0) (*h)->SetFilterShortcut(endpoints);
        auto n = (*h)->Setfilter(expr);
        ASSERT_TRUE(n) << n.error().Text();
        auto record = [&](pkt::TcpPacket& p) {
          seen[size_t(mode)].frames.push_back(Text(p));
          return false;
        };
        if (mode == 2) {
          for (;;) {
            auto [p, rc] = (*h)->NextEx2();
            if (p) record(*p);
            // A result of 0 means that a frame did not decode, so the reading goes on until a
            // negative result such as -2 at the end of the file.
            if (rc < 0) break;
          }
        } else if (mode == 3) {
          size_t before = 0;
          // Twenty rounds of two leave room for 40 frames, more than the 17 Ethernet or 16 cooked
          // frames of the input. Rounds after the end of the file add nothing.
          for (int round = 0; round < 20; ++round) {
            before = seen[3].frames.size();
            (*h)->LoopWithCallbackAllocless(2, record);
            // The bound is "at most two" because a frame that passes the filter but fails to
            // decode uses up the count without reaching the callback.
            EXPECT_LE(seen[3].frames.size(), before + 2);
          }
        } else {
          (*h)->LoopWithCallbackAllocless(0, record);
        }
        seen[size_t(mode)].count = (*h)->PacketCount();
        for (int st = 0; st < pkt::kNumDecodeStatuses; ++st) {
          seen[size_t(mode)].errors.push_back((*h)->DecodeErrors(static_cast<PktDecodeStatus>(st)));
        }
      }
      // Without this check, four modes that all deliver nothing would compare as equal.
      EXPECT_FALSE(seen[0].frames.empty());
      for (int mode = 1; mode < 4; ++mode) {
        EXPECT_EQ(seen[size_t(mode)].frames, seen[0].frames) << "mode " << mode;
        EXPECT_EQ(seen[size_t(mode)].count, seen[0].count) << "mode " << mode;
        // The frame-at-a-time read counts every decode failure as unknown.
        if (mode != 2) {
          EXPECT_EQ(seen[size_t(mode)].errors, seen[0].errors) << "mode " << mode;
        }
      }
    }
  }
}

TEST_F(PcapTest, NextEx2ReadsOneFrameAtATime) {
  auto file = pt::TempCaptureFile::Create(pt::Link::kEthernet, MixedFrames());
  ASSERT_TRUE(file);
  auto h = Pcap::OpenOffline(file->path());
  ASSERT_TRUE(h);
  std::vector<int32_t> results;
  std::vector<pkt::TcpPacket> packets;
  for (;;) {
    auto [rec, rc] = (*h)->NextEx2();
    results.push_back(rc);
    if (rec) packets.push_back(*rec);
    // Both 0 results in the middle are undecodable frames, so stopping at 0 would miss the last
    // two packets.
    if (rc < 0) break;
  }
  // One result for each frame of MixedFrames, in order, then -2 for the end of the file; that last
  // read is not counted as a packet.
  EXPECT_EQ(results, (std::vector<int32_t>{1, 0, 0, 1, 1, -2}));
  ASSERT_EQ(packets.size(), 3u);
  // Records outlive later reads.
  EXPECT_EQ(Text(packets[0]), "10.0.0.1:40000>10.0.0.2:6379 *1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(Text(packets[1]), "10.0.0.2:6379>10.0.0.1:40000 +PONG\r\n");
  EXPECT_EQ((*h)->DecodeErrors(PktDecodeStatus::kUnknown), 2u);
  EXPECT_EQ((*h)->PacketCount(), 5u);
}

TEST_F(PcapTest, LiveHandleSettersAndStatusErrors) {
  // Creating a live handle does not open the device, so an unknown name is accepted here and the
  // error appears at activation.
  auto h = Pcap::Create("zr-no-such-device");
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ((*h)->Device, "zr-no-such-device");
  auto neg = (*h)->SetBufferSize(-1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Text(), "negative buffer size");
  ASSERT_TRUE((*h)->SetSnaplen(1500));
  ASSERT_TRUE((*h)->SetPromisc(true));
  ASSERT_TRUE((*h)->SetTimeout(10));
  EXPECT_EQ((*h)->Snaplen, 1500);
  EXPECT_EQ((*h)->Promisc, 1);
  EXPECT_EQ((*h)->Timeout, 10);
  auto act = (*h)->Activate();
  ASSERT_FALSE(act);
  // Only the status code, never libpcap's own text.
  EXPECT_EQ(act.error().Text(), geteuid() == 0 ? "(errnum=-5)" : act.error().Text());
  // Root reaches the missing device and gets -5, while another user may be turned away with a
  // different code; for that case this prefix is the actual check.
  EXPECT_EQ(act.error().Text().rfind("(errnum=", 0), 0u);
  (*h)->Close();
  (*h)->BreakLoop();  // no libpcap call on a closed handle
  EXPECT_FALSE((*h)->Getstats());
}

TEST(ConvertDevicesTest, ListsDevicesWithAddressesUntilAnUnnamedOne) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
  sockaddr other{};
  // A link-layer address, as Linux lists it beside the IP addresses of a device; it is not a
  // supported address type here.
  other.sa_family = AF_PACKET;

  // The address list of eth0 runs null address, AF_PACKET, IPv6. The first two have to be skipped
  // without ending the walk, leaving one address of 16 bytes.
  pcap_addr_t a_v6{nullptr, reinterpret_cast<sockaddr*>(&v6), nullptr, nullptr, nullptr};
  pcap_addr_t a_other{&a_v6, &other, nullptr, nullptr, nullptr};
  pcap_addr_t a_null{&a_other, nullptr, nullptr, nullptr, nullptr};
  pcap_addr_t a_v4{nullptr, reinterpret_cast<sockaddr*>(&v4), nullptr, nullptr, nullptr};
  pcap_addr_t b_other{nullptr, &other, nullptr, nullptr, nullptr};

  char n_after[] = "after", n_empty[] = "", n_noaddr[] = "noaddr", n_eth[] = "eth0", n_lo[] = "lo";
  char desc[] = "first ethernet";
  // Entries are built from the tail, since each one points to its successor. The walk order is lo,
  // eth0, noaddr, the empty name, after.
  pcap_if_t after{nullptr, n_after, nullptr, &a_v4, 0};
  pcap_if_t empty{&after, n_empty, nullptr, &a_v4, 0};
  pcap_if_t only_other{&empty, n_noaddr, nullptr, &b_other, 0};
  pcap_if_t eth{&only_other, n_eth, desc, &a_null, PCAP_IF_UP};
  pcap_if_t lo{&eth, n_lo, nullptr, &a_v4, PCAP_IF_LOOPBACK | PCAP_IF_UP};

  std::vector<Interface> got = detail::ConvertDevices(&lo);
  // The device "noaddr" is dropped because it has no IP address, and the walk goes on. The empty
  // name ends the walk, so "after" is not listed although it has an IPv4 address.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "lo");
  // Flags are translated, not copied: libpcap's loopback and up bits are 1 and 2, giving 3, while
  // the result uses 4 and 1, giving 5.
  EXPECT_EQ(got[0].Flags, kIfUp | kIfLoopback);
  EXPECT_EQ(got[0].HardwareAddr, (std::array<uint8_t, 6>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));
  EXPECT_EQ(got[0].Addresses, (std::vector<std::vector<uint8_t>>{{127, 0, 0, 1}}));
  EXPECT_EQ(got[1].Name, "eth0");
  EXPECT_EQ(got[1].Description, "first ethernet");
  EXPECT_EQ(got[1].Flags, kIfUp);
  // The AF_PACKET entry does not supply the hardware address; a device that is not loopback gets
  // six 0xff bytes here.
  EXPECT_EQ(got[1].HardwareAddr, (std::array<uint8_t, 6>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  ASSERT_EQ(got[1].Addresses.size(), 1u);
  EXPECT_EQ(got[1].Addresses[0].size(), 16u);
  EXPECT_EQ(got[1].Addresses[0][0], 0xfe);

  auto unsupported = detail::GetNetAddr(&other);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Text(), "Unsupported address type 17");
}

// Live capture on the loopback device of a namespace made for the test: real sockets, a frame of
// an unsupported type injected beside them, statistics read and the loop broken from another
// thread, the handle closed twice.
TEST_F(PcapTest, LiveLoopbackCaptureInOwnNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto ns = sys::ps::testing::TestNetns::Create();
  ASSERT_TRUE(ns) << ns.error().Text();

  // The variables shared with the two threads are declared before them, so the jthread destructors
  // join before any of these is destroyed. The mutex guards the handle's publication, the payloads
  // and the done flag.
  std::mutex mu;
  std::condition_variable cv;
  Pcap* handle = nullptr;
  std::unique_ptr<Pcap> owned;
  std::string setup_error;
  std::vector<std::string> payloads;
  bool loop_done = false;

  std::jthread capture = ns->Start([&](std::stop_token) {
    auto h = Pcap::Create("lo");
    // Each later step runs only while the status is still good, so the first error is the one
    // reported. Buffer size, snapshot length, promiscuous mode and timeout have to precede
    // activation, and the filter has to follow it.
    Status st = h ? Ok() : Status(tl::unexpected(h.error()));
    if (st) st = (*h)->SetBufferSize(1 << 20);
    if (st) st = (*h)->SetSnaplen(65535);
    if (st) st = (*h)->SetPromisc(false);
    if (st) st = (*h)->SetTimeout(10);
    if (st) st = (*h)->Activate();
    if (st) {
      // The "or arp" part lets the injected frame through; with the port alone it would be
      // filtered out and the decode error could not be counted.
      auto n = (*h)->Setfilter("tcp port 16379 or arp");
      if (!n) st = tl::unexpected(n.error());
    }
    {
      std::lock_guard lk(mu);
      if (!st) {
        setup_error = st.error().Text();
        loop_done = true;
        cv.notify_all();
        return;
      }
      // Ownership moves to the test's scope before the loop starts, so the handle outlives this
      // thread and the test can read statistics, break the loop and close it.
      owned = std::move(*h);
      handle = owned.get();
      cv.notify_all();
    }
    handle->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& p) {
      std::lock_guard lk(mu);
      // Handshake, acknowledgement and teardown segments carry no data and are left out, which
      // makes the expected list exactly the two messages.
      if (!p.Payload.empty()) payloads.emplace_back(p.Payload.begin(), p.Payload.end());
      cv.notify_all();
      return false;
    });
    std::lock_guard lk(mu);
    loop_done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    // Waking on loop_done as well lets a failed setup report its error at once instead of running
    // into the ten-second limit.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return handle || loop_done; }));
    ASSERT_TRUE(handle) << setup_error;
  }

  std::jthread traffic = ns->Start([&](std::stop_token) {
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(16379);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(ls, 1), 0);
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the handshake for a listening socket and queues the connection, so one
    // thread can connect first and accept afterwards without blocking itself.
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int s = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    ASSERT_EQ(::write(c, "*1\r\n$4\r\nPING\r\n", 14), 14);
    char buf[64];
    ASSERT_EQ(::read(s, buf, sizeof buf), 14);
    ASSERT_EQ(::write(s, "+PONG\r\n", 7), 7);
    ASSERT_EQ(::read(c, buf, sizeof buf), 7);
    ::close(c);
    ::close(s);
    ::close(ls);
    // An ARP-typed frame on the same device: captured, not decodable.
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* inj = pcap_open_live("lo", 128, 0, 10, errbuf);
    ASSERT_NE(inj, nullptr) << errbuf;
    // A zeroed 60-byte frame with only the type field set to 0x0806 is enough: the decoder gives
    // up on the type before it looks at the rest.
    std::vector<uint8_t> arp(60, 0);
    arp[12] = 0x08, arp[13] = 0x06;
    EXPECT_EQ(pcap_inject(inj, arp.data(), arp.size()), 60) << pcap_geterr(inj);
    pcap_close(inj);
  });
  traffic.join();

  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] {
      // An undecodable frame never reaches the callback, so its arrival is read from the handle's
      // counter, which may be done while the loop runs.
      return payloads.size() >= 2 && handle->DecodeErrors(PktDecodeStatus::kEth) >= 1;
    }));
    EXPECT_EQ(payloads, (std::vector<std::string>{"*1\r\n$4\r\nPING\r\n", "+PONG\r\n"}));
  }
  auto stats = handle->Getstats();
  ASSERT_TRUE(stats) << stats.error().Text();
  EXPECT_GE(stats->Captured, 8u);  // handshake, data, acks, teardown, the injected frame
  EXPECT_EQ(stats->DecodeErr.count("ok"), 0u);
  // The map lists only statuses that occurred: the single ARP frame gives "eth" a 1, and
  // successful decodes have no entry.
  EXPECT_EQ(stats->DecodeErr, (std::map<std::string, uint32_t>{{"eth", 1}}));
  EXPECT_EQ(stats->ConnTracked, 0u);

  handle->BreakLoop();
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return loop_done; }));
  }
  // The loop must have returned before Close, because libpcap frees the capture handle there and a
  // running loop would still be using it.
  capture.join();
  handle->Close();
  handle->Close();
  handle->BreakLoop();
  // Stopping through BreakLoop is not a failure, so neither it nor the calls after closing leave a
  // log line.
  EXPECT_TRUE(sink->Lines().empty());
}

TEST(FindDevsTest, ListsOnlyTheNamespacesLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto ns = sys::ps::testing::TestNetns::Create();
  ASSERT_TRUE(ns) << ns.error().Text();
  // The listing depends on the network namespace of the calling thread, so it runs in a thread
  // started inside the new one. Joining at once keeps the captured references valid and finishes
  // the checks before the test ends.
  ns->Start([&](std::stop_token) {
      auto all = FindAllDevs();
      ASSERT_TRUE(all) << all.error().Text();
      // "any" has no address and is left out; the namespace holds only lo.
      ASSERT_EQ(all->size(), 1u);
      const Interface& lo = (*all)[0];
      EXPECT_EQ(lo.Name, "lo");
      EXPECT_EQ(lo.Flags, kIfUp | kIfLoopback);
      EXPECT_EQ(lo.HardwareAddr, (std::array<uint8_t, 6>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));
      EXPECT_EQ(lo.Addresses.size(), 2u);  // 127.0.0.1 and ::1
      auto one = FindOneDev("lo");
      ASSERT_TRUE(one);
      EXPECT_EQ(one->Name, "lo");
      auto none = FindOneDev("zr-missing0");
      ASSERT_FALSE(none);
      // A name without a match gives the end-of-input error, which callers can tell apart with
      // IsEndOfInput.
      EXPECT_TRUE(IsEndOfInput(none.error()));
    }).join();
}

}  // namespace
}  // namespace zr::proto::pcap
