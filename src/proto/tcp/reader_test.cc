/*
 * Checks the stream cursor against hand-built packet lists: which bytes a read delivers, where the
 * cursor rests afterwards, and what stays unchanged when the data runs out. StreamBuilder turns
 * its triples into a TcpStream whose payloads point into the builder, so the builder has to
 * outlive the stream and its readers. Several tests repeat their cases at two starting sequence
 * numbers, so that the same shapes also cross the 32-bit wrap.
 */
#include "proto/tcp/reader.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "rt/panic.h"

namespace zr::proto::tcp {
namespace {

// Builds streams from (seq, ack, payload) triples; the fixture owns the payload bytes.
class StreamBuilder {
 public:
  // The sequence number is given by hand, not derived from the data, so a case can leave a gap or
  // change the ack at will.
  struct Seg {
    uint32_t seq;
    uint32_t ack;
    std::string data;
  };
  TcpStream Make(const std::vector<Seg>& segs) {
    TcpStream s;
    for (const auto& g : segs) {
      const std::string& d = store_.emplace_back(g.data);
      TcpPacket p;
      p.Seq = g.seq;
      p.AckSeq = g.ack;
      // The address and port matter only to the test that calls GetOrigin.
      p.IsIPv4 = true;
      p.SrcAddr0 = 0x0100007f;  // 127.0.0.1
      p.Source = 40000;
      p.Payload = std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size());
      s.packets.push_back(p);
    }
    return s;
  }

 private:
  // A deque leaves its elements in place when it grows at the end. A vector would move the
  // strings, and the spans into short ones, whose characters usually lie inside the string object,
  // would dangle.
  std::deque<std::string> store_;
};

// The value carries no meaning: packets only have to share it to belong to one run.
constexpr uint32_t kAck = 500;

// Every stream shape is tried at sequence numbers near 2^32, where a wrap inside the run must
// still read as contiguous.
const uint32_t kBases[] = {1000, 0xFFFFFFFFu - 3};

// The first error ends the loop, so the result is the readable run and nothing behind it.
std::string ReadAllBytes(TcpReader& r) {
  std::string out;
  while (auto b = r.ReadByte()) out.push_back(char(*b));
  return out;
}

TEST(TcpReaderTest, ReadableRunStopsAtGapsAndOtherAcks) {
  struct Case {
    const char* name;
    // A function of the base, so that one case can be built at each starting sequence number.
    std::vector<StreamBuilder::Seg> (*make)(uint32_t);
    std::string want;
  };
  const Case cases[] = {
      {"contiguous",
       [](uint32_t b) {
         // At the higher base, 0xFFFFFFFC, "hello" ends past the wrap and b + 5 is 1.
         return std::vector<StreamBuilder::Seg>{{b, kAck, "hello"}, {b + 5, kAck, " world"}};
       },
       "hello world"},
      {"gap",
       [](uint32_t b) {
         // "hello" ends at b + 5, so one byte is missing before "world".
         return std::vector<StreamBuilder::Seg>{{b, kAck, "hello"}, {b + 6, kAck, "world"}};
       },
       "hello"},
      {"other ack",
       [](uint32_t b) {
         // The sequence numbers fit here; the differing ack alone ends the run.
         return std::vector<StreamBuilder::Seg>{{b, kAck, "hello"}, {b + 5, kAck + 1, "world"}};
       },
       "hello"},
      {"three then gap",
       [](uint32_t b) {
         // The run ends at b + 6, so "zz" at b + 9 lies behind three missing bytes.
         return std::vector<StreamBuilder::Seg>{
             {b, kAck, "ab"}, {b + 2, kAck, "cd"}, {b + 4, kAck, "ef"}, {b + 9, kAck, "zz"}};
       },
       "abcdef"},
      {"empty packet inside run",
       [](uint32_t b) {
         // An empty packet ends where it starts, so the next one has the same Seq, and the walk
         // must pass through it without taking a byte.
         return std::vector<StreamBuilder::Seg>{
             {b, kAck, "ab"}, {b + 2, kAck, ""}, {b + 2, kAck, "cd"}};
       },
       "abcd"},
  };
  for (uint32_t base : kBases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " base=" << base);
      StreamBuilder sb;
      TcpStream s = sb.Make(c.make(base));
      TcpReader r(&s);
      EXPECT_EQ(ReadAllBytes(r), c.want);
      // Read, ReadBytes and PayloadStats agree on the same run.
      TcpReader r2(&s);
      EXPECT_EQ(r2.PayloadStats().readableBytes, c.want.size());
      // Sized to the run exactly: the read fills the buffer and reports no eof, and only the
      // ReadByte after it finds the data used up.
      std::vector<uint8_t> buf(c.want.size());
      auto rr = r2.Read(buf);
      EXPECT_EQ(rr.n, int64_t(c.want.size()));
      EXPECT_FALSE(rr.eof);
      EXPECT_EQ(std::string(buf.begin(), buf.end()), c.want);
      EXPECT_FALSE(r2.ReadByte().has_value());
    }
  }
}

TEST(TcpReaderTest, ShortReadCopiesWhatIsReadableAndKeepsCursor) {
  for (uint32_t base : kBases) {
    StreamBuilder sb;
    TcpStream s = sb.Make({{base, kAck, "abc"}, {base + 3, kAck, "de"}, {base + 9, kAck, "xyz"}});
    TcpReader r(&s);
    // Moves off the start, so that an unchanged cursor, (0, 1), can be told from one that was
    // reset.
    ASSERT_EQ(*r.ReadByte(), 'a');
    std::vector<uint8_t> buf(10, '.');
    auto rr = r.Read(buf);
    // Two bytes are left in "abc" and two come from "de"; "xyz" lies behind a gap.
    EXPECT_EQ(rr.n, 4);
    EXPECT_TRUE(rr.eof);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), "bcde");
    EXPECT_EQ(r.GetOffset(), (Offset{0, 1}));  // unchanged
    EXPECT_EQ(r.Read({}).n, 0);
    EXPECT_FALSE(r.Read({}).eof);
    // A read that ends at a packet's end rests there.
    std::vector<uint8_t> two(2);
    // The short read moved nothing, so this one delivers 'b' and 'c' again.
    ASSERT_FALSE(r.Read(two).eof);
    EXPECT_EQ(r.GetOffset(), (Offset{0, 3}));
    // ReadByte at the end of a packet steps into the continuing one.
    EXPECT_EQ(*r.ReadByte(), 'd');
    EXPECT_EQ(r.GetOffset(), (Offset{1, 1}));
  }
}

TEST(TcpReaderTest, DelimiterSearch) {
  struct Case {
    const char* name;
    std::vector<std::string> packets;  // contiguous unless the text is "|gap|"
    std::string want;                  // "" = EOF
    // Where the cursor must rest; (0, 0) in the cases that end in EOF, since a failed search does
    // not move it.
    Offset after;
  };
  const Case cases[] = {
      {"within one packet", {"GET a\r\nrest"}, "GET a\r\n", {0, 7}},
      {"CR ends packet, LF starts next", {"GET a\r", "\nrest"}, "GET a\r\n", {1, 1}},
      {"lone CR is skipped", {"a\rb\r", "\nx"}, "a\rb\r\n", {1, 1}},
      {"delimiter ends exactly at packet end", {"ab\r\n", "cd"}, "ab\r\n", {0, 4}},
      {"no delimiter", {"abc\r"}, "", {0, 0}},
      {"CR before gap, LF after", {"ab\r", "|gap|", "\ncd"}, "", {0, 0}},
  };
  for (uint32_t base : kBases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " base=" << base);
      std::vector<StreamBuilder::Seg> segs;
      uint32_t seq = base;
      for (const auto& p : c.packets) {
        if (p == "|gap|") {
          // Advances the sequence number without adding a packet, so the next packet no longer
          // continues the previous one.
          seq += 7;
          continue;
        }
        segs.push_back({seq, kAck, p});
        seq += uint32_t(p.size());
      }
      StreamBuilder sb;
      TcpStream s = sb.Make(segs);
      TcpReader r(&s);
      auto got = r.ReadMultiBytes("\r\n");
      // An empty text can stand for EOF because a successful result includes the delimiter and so
      // has at least two bytes.
      if (c.want.empty()) {
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(IsEOF(got.error()));
      } else {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want);
      }
      EXPECT_EQ(r.GetOffset(), c.after);
    }
  }
  StreamBuilder sb;
  TcpStream s = sb.Make({{1, kAck, "ab:cd"}});
  TcpReader r(&s);
  // An empty delimiter leaves the cursor alone, so the next read still starts at 'a'.
  EXPECT_EQ(*r.ReadMultiBytes(""), "");
  EXPECT_EQ(*r.ReadBytes(':'), "ab:");
  // Only "cd" is left, so the search fails and the cursor stays behind the colon.
  EXPECT_FALSE(r.ReadBytes(':').has_value());
  EXPECT_EQ(r.GetOffset(), (Offset{0, 3}));
}

TEST(TcpReaderTest, PayloadStats) {
  StreamBuilder sb;
  TcpStream s = sb.Make({{10, kAck, "AAAA"}, {14, kAck, "BB"}, {30, kAck, "CCC"}});
  TcpReader r(&s);
  // All three packets count, but the run is only "AAAA" and "BB": 14 + 2 is 16, not 30.
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{3, 2, 6}));
  ASSERT_FALSE(r.Seek(4, 0).eof);  // end of A
  // The used-up first packet is no longer counted, yet "BB" still continues it and stays readable.
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{2, 1, 2}));
  r.SetOffset({2, 1});
  // The cursor is in the last packet, which the inline path of PayloadStats answers; the other
  // checks here go through PayloadStatsWalk.
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{1, 1, 2}));
  r.SetOffset({3, 0});
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{0, 0, 0}));
  TcpStream empty;
  EXPECT_EQ(TcpReader(&empty).PayloadStats(), (PayloadStatsResult{0, 0, 0}));
}

TEST(TcpReaderTest, ReadableInPlaceOnlyWhenTheRunIsOnePacket) {
  struct Case {
    const char* name;
    std::vector<StreamBuilder::Seg> segs;
    Offset at;
    std::string want;  // empty: no in-place view
  };
  const Case cases[] = {
      {"whole packet", {{10, kAck, "AAAA"}}, {0, 0}, "AAAA"},
      {"rest of the packet", {{10, kAck, "ABCD"}}, {0, 1}, "BCD"},
      {"run continues into the next packet", {{10, kAck, "AAAA"}, {14, kAck, "BB"}}, {0, 1}, ""},
      {"gap ends the run", {{10, kAck, "AAAA"}, {30, kAck, "CC"}}, {0, 0}, "AAAA"},
      {"other ack ends the run", {{10, kAck, "AAAA"}, {14, kAck + 1, "BB"}}, {0, 2}, "AA"},
      {"last packet after a gap", {{10, kAck, "AAAA"}, {30, kAck, "CC"}}, {1, 0}, "CC"},
      {"end of the last packet", {{10, kAck, "AAAA"}}, {0, 4}, ""},
      {"very end", {{10, kAck, "AAAA"}}, {1, 0}, ""},
  };
  for (const auto& c : cases) {
    StreamBuilder sb;
    TcpStream s = sb.Make(c.segs);
    TcpReader r(&s);
    r.SetOffset(c.at);
    const auto v = r.ReadableInPlace();
    EXPECT_EQ(std::string(v.begin(), v.end()), c.want) << c.name;
    // In place: the view is the kept payload itself, and the cursor stays.
    if (!v.empty()) {
      // Comparing addresses, not just bytes, shows that nothing was copied.
      EXPECT_EQ(v.data(), s.packets[c.at.packetIx].Payload.data() + c.at.packetOffset) << c.name;
    }
    EXPECT_EQ(r.GetOffset(), c.at) << c.name;
  }
}

TEST(TcpReaderTest, Seek) {
  StreamBuilder sb;
  TcpStream s = sb.Make({{10, kAck, "abcd"}, {14, kAck, "efg"}, {30, kAck, "z"}});
  TcpReader r(&s);
  // Four bytes of "abcd" and one of "efg" lead to (1, 1).
  auto res = r.Seek(5, 1);
  EXPECT_EQ(res.n, 5);
  EXPECT_FALSE(res.eof);
  EXPECT_EQ(r.GetOffset(), (Offset{1, 1}));
  res = r.Seek(3, 1);  // only 2 readable
  EXPECT_EQ(res.n, 2);
  EXPECT_TRUE(res.eof);
  EXPECT_EQ(r.GetOffset(), (Offset{1, 1}));
  // The run from the start has only 7 bytes, as "z" lies behind a gap.
  res = r.Seek(100, 0);  // a failed whence-0 seek leaves the cursor at the start
  EXPECT_TRUE(res.eof);
  EXPECT_EQ(r.GetOffset(), (Offset{0, 0}));
  // Leaves the start first, so that the zero-length seek below has something to rewind.
  ASSERT_FALSE(r.Seek(2, 1).eof);
  EXPECT_FALSE(r.Seek(0, 0).eof);
  EXPECT_EQ(r.GetOffset(), (Offset{0, 0}));
  // Only 0 and 1 are accepted for whence; a seek from the end is refused.
  res = r.Seek(1, 2);
  EXPECT_EQ(res.n, 0);
  EXPECT_TRUE(res.eof);
}

TEST(TcpReaderTest, TrimAndSaveAndClear) {
  StreamBuilder sb;
  TcpStream s =
      sb.Make({{10, kAck, "aa"}, {12, kAck, "bb"}, {14, kAck, "cccccccc"}, {22, kAck, "d"}});
  TcpReader r(&s);
  ASSERT_FALSE(r.Seek(9, 0).eof);  // third packet, offset 5
  EXPECT_EQ(r.GetOffset(), (Offset{2, 5}));
  EXPECT_EQ(r.TrimAndSave(), (Offset{0, 5}));
  // "aa" and "bb" are gone; the cursor's packet stays whole, including the five bytes already
  // passed.
  ASSERT_EQ(s.packets.size(), 2u);
  EXPECT_EQ(s.packets[0].Seq, 14u);
  EXPECT_EQ(*r.ReadByte(), 'c');
  EXPECT_EQ(r.TrimAndSave(), (Offset{0, 6}));  // nothing before the cursor's packet
  EXPECT_EQ(s.packets.size(), 2u);
  EXPECT_EQ(r.GetOrigin(), "127.0.0.1:40000");
  // Drops the unread packets too, here the rest of the third and "d".
  r.Clear();
  EXPECT_TRUE(s.packets.empty());
  EXPECT_EQ(r.GetOffset(), (Offset{0, 0}));
  EXPECT_FALSE(r.ReadByte().has_value());
}

TEST(TcpReaderTest, SetOffsetValidates) {
  StreamBuilder sb;
  TcpStream s = sb.Make({{10, kAck, "abc"}, {13, kAck, "de"}});
  struct Case {
    Offset o;
    const char* panic;  // nullptr: valid
  };
  // The valid positions include both kinds of end: (0, 3) behind the last byte of "abc", and (2,
  // 0) behind the last packet. The others miss by an offset past the list, an index past the list,
  // and one byte past "de".
  const Case cases[] = {
      {{0, 0}, nullptr},
      {{0, 3}, nullptr},
      {{1, 2}, nullptr},
      {{2, 0}, nullptr},
      {{2, 1}, "validateStream ix=2 > len(packets)=2 ; ofs=1"},
      {{5, 0}, "validateStream ix=5 > len(packets)=2 ; ofs=0"},
      {{1, 3}, "validateStream ix=1 len(packets)=2 ; ofs=3 > len(payload)=2"},
  };
  for (const auto& c : cases) {
    // A new reader for each case, so (0, 0) after a panic shows that the refused position was not
    // stored.
    TcpReader r(&s);
    if (c.panic == nullptr) {
      r.SetOffset(c.o);
      EXPECT_EQ(r.GetOffset(), c.o);
    } else {
      try {
        r.SetOffset(c.o);
        ADD_FAILURE() << "no panic for " << c.o.packetIx << "," << c.o.packetOffset;
      } catch (const rt::Panic& p) {
        EXPECT_EQ(p.Value(), c.panic);
        EXPECT_EQ(r.GetOffset(), (Offset{0, 0}));
      }
    }
  }
}

// A decoder's usual pattern: read lines with every split of the input into two packets.
TEST(TcpReaderTest, LinesReadAlikeAtEverySplit) {
  // A Redis command array, GET with the key k, in five lines that each end in CR LF.
  const std::string input = "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n";
  for (uint32_t base : kBases) {
    // Both parts hold at least one byte. Some cuts fall inside a delimiter: at 3 the first packet
    // is "*2\r" and the second starts with "\n".
    for (size_t cut = 1; cut < input.size(); cut++) {
      StreamBuilder sb;
      TcpStream s = sb.Make(
          {{base, kAck, input.substr(0, cut)}, {base + uint32_t(cut), kAck, input.substr(cut)}});
      TcpReader r(&s);
      std::string joined;
      while (auto line = r.ReadMultiBytes("\r\n")) joined += *line;
      // The loop ends at the first failed read, so the texts are equal only if no line was lost,
      // cut short or read twice.
      EXPECT_EQ(joined, input) << "cut=" << cut;
    }
  }
}

}  // namespace
}  // namespace zr::proto::tcp
