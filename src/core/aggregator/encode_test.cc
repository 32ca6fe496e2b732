/*
 * Pins both encodings to exact output: text lines by comparison with strings, binary packets by
 * their bytes and sizes. The binary tests also cover how a list is split when the buffer is full,
 * what happens when nothing fits, and how observations with long names are consumed. Sizes follow
 * from 16 header bytes plus 10 bytes and the name for each record.
 */
#include "core/aggregator/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "rt/panic.h"

namespace zr::core::aggregator {
namespace {

using telemetry::Observation;

std::string Hex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned, since a negative char would make the shifted index negative.
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Keeps log lines in memory so that a test can count the warnings and search their text.
class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(EncodeTextTest, Lines) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    uint64_t host;
    double value;
    uint8_t type;
    std::string want;
  };
  // The rows cover the host prefix (absent for 0, present up to the largest 64-bit value), the
  // division by 1000 for 't', large and small values without an exponent, and the spellings of NaN
  // and the infinities.
  const Case cases[] = {
      {0, 3, 'c', "m 3 c"},
      {12, 2500, 't', "12 m 2.5us t"},
      {0, 0.25, 'g', "m 0.25 g"},
      {0, 1e21, 'd', "m 1000000000000000000000 d"},
      {0, 1e-7, 'c', "m 0.0000001 c"},
      {0, -42, 'g', "m -42 g"},
      {18446744073709551615ull, 1, 'c', "18446744073709551615 m 1 c"},
      {0, std::nan(""), 'g', "m NaN g"},
      {0, inf, 'c', "m +Inf c"},
      {0, -inf, 'd', "m -Inf d"},
      {0, 1, 't', "m 0.001us t"},
  };
  for (const auto& c : cases) {
    // Existing content has to survive, which shows that the encoder appends.
    std::string buf = "prev\n";
    encodeObservation(Observation{c.host, "m", c.value, c.type, 1700000000, 0}, buf);
    EXPECT_EQ(buf, "prev\n" + c.want);
  }
}

TEST(EncodeTextTest, UnknownTypePanics) {
  std::string buf;
  try {
    encodeObservation(Observation{0, "m", 1, 'x', 0, 0}, buf);
    FAIL() << "no panic";
  } catch (const rt::Panic& p) {
    // The type letter follows the text directly, with no space between.
    EXPECT_EQ(p.Value(), "unimplemented typex");
  }
}

TEST(EncodeBinaryTest, OneRecordPacketGoldenBytes) {
  std::vector<Observation> obs = {{0x0102030405060708ull, "m", 1.0, 'g', 0x5F5E1000u, 0}};
  std::vector<char> buf(508);
  auto e = encodeObservationsBinbuf(obs, buf);
  EXPECT_EQ(e.taken, 1u);
  EXPECT_EQ(e.records, 1u);
  // Length 00 1B is 27, that is 16 + 10 + 1, followed by a count of 1, the host and the timestamp.
  // The record holds the bits of 1.0 (3F F0 and six zero bytes), 67 for 'g', name length 01 and 6D
  // for 'm'.
  EXPECT_EQ(Hex(e.packet),
            "00 1B 00 01 01 02 03 04 05 06 07 08 5F 5E 10 00 "
            "3F F0 00 00 00 00 00 00 67 01 6D");
}

TEST(EncodeBinaryTest, SplitsAtTheBufferCapacity) {
  std::vector<Observation> obs;
  for (int i = 0; i < 12; i++) {
    // Twelve names of 40 bytes, each of a different letter from 'a' to 'l', so a record in the
    // packet can be traced to its observation.
    std::string name(40, 'a' + static_cast<char>(i));
    obs.push_back({7, name, static_cast<double>(i), 'c', 99, 0});
  }
  std::vector<char> buf(508);
  auto e = encodeObservationsBinbuf(obs, buf);
  ASSERT_EQ(e.taken, 9u);
  ASSERT_EQ(e.packet.size(), 466u);
  // 01 D2 is 466, the packet's length, and 00 09 its record count.
  EXPECT_EQ(Hex(e.packet.substr(0, 4)), "01 D2 00 09");
  // The ninth record sits at 16 + 8·50 and carries its own name.
  EXPECT_EQ(e.packet.substr(16 + 8 * 50 + 8, 2), std::string("c\x28", 2));
  EXPECT_EQ(e.packet.substr(16 + 8 * 50 + 10), std::string(40, 'i'));

  // Continuing after the nine taken gives the last three: 16 + 3 * 50 = 166, which is A6.
  auto rest = encodeObservationsBinbuf(std::span(obs).subspan(9), buf);
  EXPECT_EQ(rest.taken, 3u);
  EXPECT_EQ(rest.packet.size(), 16u + 150u);
  EXPECT_EQ(Hex(rest.packet.substr(0, 4)), "00 A6 00 03");
}

TEST(EncodeBinaryTest, NothingFits) {
  std::vector<char> buf(508);
  std::string before(buf.begin(), buf.end());
  auto e = encodeObservationsBinbuf({}, buf);
  EXPECT_EQ(e.taken, 0u);
  EXPECT_TRUE(e.packet.empty());

  std::vector<Observation> big = {{1, std::string(200, 'n'), 1, 'c', 1, 0}};
  // The record would need 16 + 10 + 200 = 226 bytes. The fill of 'z' shows that the buffer is left
  // untouched when the first observation does not fit.
  std::vector<char> small(100, 'z');
  e = encodeObservationsBinbuf(big, small);
  EXPECT_EQ(e.taken, 0u);
  EXPECT_EQ(std::string(small.begin(), small.end()), std::string(100, 'z'));
}

TEST(EncodeBinaryTest, NamesLongerThan255AreDroppedWithAWarning) {
  auto sink = std::make_shared<CaptureSink>();
  log::UseSink(sink);
  std::vector<Observation> obs = {
      {1, std::string(255, 'k'), 1, 'c', 1, 0},
      {1, std::string(256, 'd'), 2, 'c', 1, 0},
      {1, "ok", 3, 'c', 1, 0},
  };
  std::vector<char> buf(7735);
  auto e = encodeObservationsBinbuf(obs, buf);
  EXPECT_EQ(e.taken, 3u);
  EXPECT_EQ(e.records, 2u);
  // 265 is the record with the 255-byte name and 12 the one named "ok". The dropped observation
  // between them leaves no gap, so "ok" follows directly.
  EXPECT_EQ(e.packet.size(), 16u + 265u + 12u);
  EXPECT_EQ(static_cast<unsigned char>(e.packet[16 + 9]), 255);
  EXPECT_EQ(e.packet.substr(16 + 265 + 10), "ok");
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(sink->lines[0].find(std::string(256, 'd')), std::string::npos);

  // Only droppable names: consumed, nothing to write.
  std::vector<Observation> only = {{1, std::string(300, 'd'), 2, 'c', 1, 0}};
  e = encodeObservationsBinbuf(only, buf);
  // taken is 1 although the packet is empty. This is how a caller tells "dropped, go on" from
  // "does not fit", where taken is 0.
  EXPECT_EQ(e.taken, 1u);
  EXPECT_TRUE(e.packet.empty());
}

}  // namespace
}  // namespace zr::core::aggregator
