/*
 * Checks how a bindings string becomes a device's endpoint list, which interface addresses count
 * as sniffable, and what gets logged on the way. Nearly all tests pass a made-up Host, so their
 * results depend on the interfaces written in the test and not on the machine; the last one uses
 * the real host inside a network namespace. The fixture sends the process-wide log to memory, and
 * tests drain it between steps so that an assertion sees only the lines written since the last
 * drain.
 */
#include "proto/pcap/netdev/netdev.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "log/log.h"
#include "sys/ps/testing/netns.h"

namespace zr::proto::pcap::netdev {
namespace {

// Write and Take hold the same mutex, so a line logged from another thread lands whole in either
// the current batch or the next one.
class Lines : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  }
  // Leaves an empty vector behind, so a line is returned once and a later Take shows only newer
  // output.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class NetdevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<Lines>();
    log::UseSink(sink);
    // Without the date and time a line begins with its level, which DeviceErrors relies on when it
    // looks for "[WARN] " at position 0.
    log::baseLogger().SetDateTime(false);
    // The lowest level in use here lets LogLines see the whole trace and makes the silence of a
    // quiet call meaningful.
    log::SetLevel(log::DEBUG);
  }
  void TearDown() override { log::SetLevel(log::INFO); }
  std::shared_ptr<Lines> sink;
};

// A host with eth0 (10.0.0.5/24, fe80::1/64), lo (127.0.0.1/8), and an address-less tun0.
Host FakeHost(std::vector<HostInterface> ifs = {
                  {"eth0", kIfUp | kIfBroadcast | kIfMulticast, {"10.0.0.5/24", "fe80::1/64"}},
                  {"lo", kIfUp | kIfLoopback, {"127.0.0.1/8"}},
                  {"tun0", kIfUp | kIfPointToPoint, {}},
              }) {
  Host h;
  // The list is captured by value, so the Host stays usable after the argument is gone.
  h.interfaces = [ifs]() -> Result<std::vector<HostInterface>> { return ifs; };
  // Reports only lo, whatever `ifs` holds, so the libpcap and system listings differ and the log
  // test can tell them apart.
  h.pcap_devices = []() -> Result<std::vector<Interface>> {
    Interface lo;
    lo.Name = "lo";
    lo.Flags = kIfUp | kIfLoopback;
    lo.Addresses = {{127, 0, 0, 1}};
    return std::vector<Interface>{lo};
  };
  return h;
}

// Keeps the order and any repeats, so comparing the texts also checks sorting and removal of
// duplicates.
std::vector<std::string> Texts(const std::vector<Endpoint>& v) {
  std::vector<std::string> out;
  for (const Endpoint& e : v) out.push_back(e.String());
  return out;
}

TEST_F(NetdevTest, DenormalizeTable) {
  struct Case {
    std::string name, bindings;
    bool ipv6;
    std::string device;
    std::vector<std::string> want;
    bool loopback = false;
  };
  const Case cases[] = {
      {"0.0.0.0 on any", "0.0.0.0:6379", true, "any", {"10.0.0.5:6379", "127.0.0.1:6379"}},
      {":: with IPv6",
       "[::]:6379",
       true,
       "any",
       {"10.0.0.5:6379", "127.0.0.1:6379", "[fe80::1]:6379"}},
      {":: without IPv6", "[::]:6379", false, "any", {"10.0.0.5:6379", "127.0.0.1:6379"}},
      {"specific IPv6 without IPv6", "[2001:db8::1]:6379", false, "any", {}},
      {"specific IPv6 with IPv6", "[2001:db8::1]:6379", true, "any", {"[2001:db8::1]:6379"}},
      {"duplicates", "10.0.0.5:6379,10.0.0.5:6379", false, "any", {"10.0.0.5:6379"}},
      {"two ports",
       "10.0.0.5:6380,10.0.0.5:6379",
       false,
       "any",
       {"10.0.0.5:6379", "10.0.0.5:6380"}},
      {"specific and unspecified overlap",
       "127.0.0.1:6379,0.0.0.0:6379",
       false,
       "any",
       {"10.0.0.5:6379", "127.0.0.1:6379"}},
      {"unresolvable entry skipped", "not a host:1,10.0.0.9:6379", false, "any", {"10.0.0.9:6379"}},
      {"named device", "0.0.0.0:6379", true, "eth0", {"10.0.0.5:6379"}},
      {"named device with ::", "[::]:6379", true, "eth0", {"10.0.0.5:6379", "[fe80::1]:6379"}},
      {"loopback device", "0.0.0.0:6379", false, "lo", {"127.0.0.1:6379"}, true},
      {"device without address", "0.0.0.0:6379", false, "tun0", {}},
      {"missing device", "0.0.0.0:6379", false, "eth7", {}},
      {"test device",
       "0.0.0.0:6379,[::]:6380",
       true,
       "BMtestDEV",
       {"127.0.0.1:6379", "127.0.0.1:6380", "[::1]:6380"}},
  };
  const Host host = FakeHost();
  for (const Case& c : cases) {
    auto got = DenormalizeBindings(c.bindings, c.ipv6, true, c.device, host);
    // Stops the test on an error, because the checks below read the result's value; those only
    // record a mismatch and let the remaining rows run.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Name, c.device) << c.name;
    EXPECT_EQ(Texts(got->Binds), c.want) << c.name;
    EXPECT_EQ(got->IsLoopback, c.loopback) << c.name;
  }
  EXPECT_TRUE(sink->Take().empty()) << "quiet writes nothing, even at DEBUG";
}

TEST_F(NetdevTest, DeviceErrors) {
  Host failing = FakeHost();
  failing.interfaces = []() -> Result<std::vector<HostInterface>> { return Err("netlink down"); };
  auto e1 = DenormalizeBindings("0.0.0.0:6379", false, false, "any", failing);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().Text(), "iface any error retrieving addresses: netlink down");

  // The listing succeeds here but yields no address, so the message ends after the colon with no
  // reason.
  auto e2 = DenormalizeBindings("0.0.0.0:6379", false, true, "any", FakeHost({{"tun0", 0, {}}}));
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().Text(), "iface any error retrieving addresses: ");

  // Addresses exist but neither parses as an IP, which is a different error from having none.
  auto e3 = DenormalizeBindings("0.0.0.0:6379", false, true, "any",
                                FakeHost({{"weird", 0, {"zz/8", "[::1]/128"}}}));
  ASSERT_FALSE(e3);
  EXPECT_EQ(e3.error().Text(), "iface any does not support IPv4 nor IPv6");

  // An IPv6-only device still takes IPv4 bindings when it has the unspecified address.
  auto v6only = DenormalizeBindings("10.0.0.1:6379", false, true, "six",
                                    FakeHost({{"six", kIfUp, {"2001:db8::2/64"}}}));
  ASSERT_TRUE(v6only);
  EXPECT_TRUE(v6only->Binds.empty());
  auto unspec = DenormalizeBindings("10.0.0.1:6379", false, true, "six",
                                    FakeHost({{"six", kIfUp, {"::/0"}}}));
  ASSERT_TRUE(unspec);
  EXPECT_EQ(Texts(unspec->Binds), std::vector<std::string>{"10.0.0.1:6379"});
  auto lines = sink->Take();
  // The later calls are quiet, so both lines come from the first one, and the warning is the
  // second.
  ASSERT_EQ(lines.size(), 2u) << "only the call that was not quiet logs";
  EXPECT_EQ(lines[1].rfind("[WARN] ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("] iface any error retrieving addresses: netlink down\n"),
            std::string::npos)
      << lines[1];
}

TEST_F(NetdevTest, LogLines) {
  auto got = DenormalizeBindings("[2001:db8::1]:6379,[::]:6379", false, false, "any", FakeHost());
  ASSERT_TRUE(got);
  std::vector<std::string> lines = sink->Take();
  std::string all;
  // Cuts the prefix, whose process id varies. The search starts at "pid[" because the level tag
  // before it also ends in "] ".
  for (auto& l : lines) all += l.substr(l.find("] ", l.find("pid[")) + 2);
  EXPECT_EQ(
      all,
      "bindingscsv [2001:db8::1]:6379,[::]:6379 iface any\n"
      "iface any addresses: [10.0.0.5/24 fe80::1/64 127.0.0.1/8]\n"
      "ResolveTCPAddr [2001:db8::1]:6379 => [2001:db8::1]:6379 (IPv6) -- skipping (specific IPv6)\n"
      "ResolveTCPAddr [::]:6379 => [::]:6379 (IPv6) => 0.0.0.0:6379 (IPv4)\n"
      "tcpAddr IP IsUnspecified\n"
      "if fe80::1/64 (IPv6) -- skipping (bind is IPv4)\n"
      "Bind: 10.0.0.5:6379 (IPv4)\n"
      "Bind: 127.0.0.1:6379 (IPv4)\n");
}

TEST_F(NetdevTest, CaptureDevicesAndInterfaceLog) {
  const Host host = FakeHost();
  auto any = GetCaptureDevices("", "0.0.0.0:6379", false, true, host);
  ASSERT_EQ(any.size(), 1u);
  EXPECT_EQ(any[0].Name, "any");
  EXPECT_EQ(any[0].Binds.size(), 2u);
  auto missing = GetCaptureDevices("eth7", "0.0.0.0:6379", false, true, host);
  ASSERT_EQ(missing.size(), 1u) << "a missing device is listed without endpoints";
  EXPECT_TRUE(missing[0].Binds.empty());
  auto broken = GetCaptureDevices("", "0.0.0.0:6379", false, true, FakeHost({}));
  EXPECT_TRUE(broken.empty()) << "a device whose denormalisation fails is left out";
  // Drops whatever the calls above logged, including the interface listing that GetCaptureDevices
  // writes on its first call in the process.
  sink->Take();

  // Needs force: GetCaptureDevices has already used up the one listing per process.
  LogInterfacesInfo(host, true);
  auto lines = sink->Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("IFlist/pcap: <Iface: lo Flags: up|loopback Addrs: [127.0.0.1]>\n"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("IFlist/net: <Iface: eth0 Flags: up|broadcast|multicast Addrs: "
                          "[10.0.0.5/24 fe80::1/64]> <Iface: lo Flags: up|loopback Addrs: "
                          "[127.0.0.1/8]> <Iface: tun0 Flags: up|pointtopoint Addrs: []>\n"),
            std::string::npos)
      << lines[1];
  LogInterfacesInfo(host);
  EXPECT_TRUE(sink->Take().empty()) << "once per process";
}

TEST_F(NetdevTest, SniffableDeviceIPs) {
  const Host host = FakeHost({
      {"eth0",
       kIfUp,
       {"10.0.0.5/24", "169.254.3.4/16", "2001:db8::5/64", "fe80::1/64", "10.0.0.5/32"}},
      {"lo", kIfUp | kIfLoopback, {"127.0.0.1/8", "::1/128"}},
      {"veth1", kIfUp, {"192.168.1.2/24", "224.0.0.1/4", "255.255.255.255/32", "0.0.0.0/0"}},
  });
  auto text = [](const std::vector<std::vector<uint8_t>>& v) {
    std::vector<std::string> out;
    // Port 0 is filler: Endpoint is used just to print the raw address bytes.
    for (const auto& ip : v) out.push_back(Endpoint{ip, 0}.String());
    return out;
  };
  EXPECT_EQ(text(SniffableDeviceIPs(".*", false, host)),
            (std::vector<std::string>{"10.0.0.5:0", "192.168.1.2:0"}));
  EXPECT_EQ(text(SniffableDeviceIPs(".*", true, host)),
            (std::vector<std::string>{"10.0.0.5:0", "[2001:db8::5]:0", "192.168.1.2:0"}));
  EXPECT_EQ(text(SniffableDeviceIPs("^eth", false, host)), std::vector<std::string>{"10.0.0.5:0"});
  // "th" matches inside both eth0 and veth1, while "^th" below matches neither.
  EXPECT_EQ(text(SniffableDeviceIPs("th", false, host)),
            (std::vector<std::string>{"10.0.0.5:0", "192.168.1.2:0"}));
  EXPECT_EQ(text(SniffableDeviceIPs("^th", false, host)), std::vector<std::string>{});
  // A pattern that is not a valid regular expression gives an empty list instead of an exception.
  EXPECT_TRUE(SniffableDeviceIPs("(", false, host).empty());
}

TEST_F(NetdevTest, RealInterfacesOfATestNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto ns = sys::ps::testing::TestNetns::Create();
  ASSERT_TRUE(ns) << ns.error().Text();
  // The lambda runs on its own thread inside the namespace, and the immediate join keeps its
  // by-reference captures valid. A failed ASSERT in it leaves only the lambda.
  ns->Start([&](std::stop_token) {
      auto any = DenormalizeBindings("0.0.0.0:6379,[::]:6380", true, true, "any");
      ASSERT_TRUE(any) << any.error().Text();
      EXPECT_EQ(Texts(any->Binds),
                (std::vector<std::string>{"127.0.0.1:6379", "127.0.0.1:6380", "[::1]:6380"}));
      auto lo = DenormalizeBindings("0.0.0.0:6379", false, true, "lo");
      ASSERT_TRUE(lo);
      EXPECT_TRUE(lo->IsLoopback);
      EXPECT_EQ(Texts(lo->Binds), std::vector<std::string>{"127.0.0.1:6379"});
      EXPECT_TRUE(SniffableDeviceIPs(".*", true).empty()) << "loopback addresses are not global";
    }).join();
}

}  // namespace
}  // namespace zr::proto::pcap::netdev
