/*
 * Compares the exact text of a Stat with all counters zero and of a filled one.
 */
#include "proto/pcap/stat/stat.h"

#include <gtest/gtest.h>

namespace zr::proto::pcap::stat {
namespace {

TEST(StatTest, TextSumsDecodeErrorsAndLeavesOutTrackedConnections) {
  Stat s;
  EXPECT_EQ(s.String(), "Captured: 0\nDecodeErr: 0\nReceived: 0\nDropped: 0\nIfDropped: 0");
  s.DecodeErr = {{"short", 3}, {"invip4", 4000000000u}, {"eth", 1}};
  // Above 2147483647, so a counter formatted as a signed 32-bit number would come out negative
  // here.
  s.Captured = 4000000010u;
  s.Received = 7;
  s.Dropped = 2;
  s.IfDropped = 1;
  s.ConnTracked = 99;
  // The sum does not wrap at 32 bits.
  EXPECT_EQ(s.String(),
            "Captured: 4000000010\nDecodeErr: 4000000004\nReceived: 7\nDropped: 2\nIfDropped: 1");
}

}  // namespace
}  // namespace zr::proto::pcap::stat
