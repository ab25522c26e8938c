// Regression tests of faults the bus soak found, one per fault.
#include <string.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "bus_test_util.h"
#include "qmb/qmb.h"

namespace {

using bustest::Handler;
using bustest::neighbor_mids;
using bustest::pump;

int ignore(qmb_handler *, const void *, int, uint32_t) { return 0; }

// A handler whose receive queue was full when a new peer joined lost the
// peer's advertisement and probe (the kernel drops group messages for a full
// queue) and never learned of it, nor the peer of it: neither message is
// sent again. The overrun the kernel reports now makes the handler advertise
// and probe anew.
TEST(BusSoakRegression, PeerJoiningWhileTheQueueIsFullIsLearnedAfterTheOverrun) {
  Handler busy(4200);
  ASSERT_NE(busy.h, nullptr);
  ASSERT_EQ(qmb_attach_event(busy, 100, ignore), 0);
  Handler flood(4201);
  ASSERT_NE(flood.h, nullptr);
  // Fill the queue: unicasts wait for room, so the first refused one says
  // it is full.
  std::vector<uint8_t> bytes(4096, 0x5a);
  int sent = 0;
  while (sent < 100000 && qmb_sendto(flood, flood->fd, 100, bytes.data(), unsigned(bytes.size()), 4200) == 0) ++sent;
  ASSERT_LT(sent, 100000) << "the queue never filled";

  Handler late(4202);  // its advertisement and probe find the queue full
  ASSERT_NE(late.h, nullptr);
  ASSERT_EQ(qmb_attach_event(late, 100, ignore), 0);
  // Both sides receive, as their processes would.
  auto busy_knows_late = [&] {
    const auto mids = neighbor_mids(busy, 4202);
    return mids.has_value() && std::find(mids->begin(), mids->end(), 100u) != mids->end();
  };
  auto late_knows_busy = [&] { return neighbor_mids(late, 4200).has_value(); };
  for (int round = 0; round < 300 && !(busy_knows_late() && late_knows_busy()); ++round) {
    pump(busy, 5);
    pump(late, 5);
  }
  EXPECT_TRUE(busy_knows_late()) << "the busy handler learns the late peer";
  EXPECT_TRUE(late_knows_busy()) << "the late peer learns the busy handler";
}

}  // namespace
