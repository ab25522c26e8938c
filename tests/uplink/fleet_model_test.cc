// The watcher's model of a fleet: what it takes, what it drops as a
// duplicate, and what it reports.
#include <string>

#include <gtest/gtest.h>

#include "fleet_watch/fleet.h"

namespace fleet {
namespace {

// Feeds hand-written topics and JSON payloads to a Fleet through on_message, then checks the
// answer it gives and the Device it keeps. The last argument is the arrival time in ms, so the
// tests need no clock and can place messages exactly. Epoch and sequence number together decide
// whether a message is new, repeated or follows a gap, so the helper leaves those two and the line
// to the caller and fixes the rest.
std::string exception_payload(uint64_t seq, uint64_t epoch, const std::string &line) {
  return "{\"seq\":" + std::to_string(seq) + ",\"epoch\":" + std::to_string(epoch) +
         ",\"device\":\"cam-1\",\"event\":110,\"init_restart\":1,\"direct_restart\":0,\"recorded\":5,\"line\":\"" +
         line + "\",\"time\":6}";
}

TEST(FleetModel, DropsDuplicatesAndCountsGapsPerEpoch) {
  Fleet f("fleet", true);
  EXPECT_TRUE(f.on_message("fleet/cam-1/exception", exception_payload(1, 7, "a"), 0));
  EXPECT_TRUE(f.on_message("fleet/cam-1/exception", exception_payload(2, 7, "b"), 0));
  EXPECT_FALSE(f.on_message("fleet/cam-1/exception", exception_payload(2, 7, "b"), 0)) << "sent again";
  EXPECT_FALSE(f.on_message("fleet/cam-1/exception", exception_payload(1, 7, "a"), 0));
  EXPECT_TRUE(f.on_message("fleet/cam-1/exception", exception_payload(5, 7, "e"), 0));
  EXPECT_TRUE(f.on_message("fleet/cam-1/exception", exception_payload(1, 8, "new spool"), 0))
      << "a new epoch numbers from the start";
  const Device &d = f.devices().at("cam-1");
  EXPECT_EQ(d.duplicates, 2u);
  // The jump from 2 to 5 leaves 5 - 2 - 1 = 2 numbers out. Number 1 of epoch 8 adds no gap and is
  // no duplicate, though epoch 7 had a 1 too.
  EXPECT_EQ(d.gaps, 2u) << "3 and 4 never came";
  ASSERT_EQ(d.exceptions.size(), 4u);
  EXPECT_EQ(d.exceptions[2].line, "e");
  EXPECT_EQ(d.last_exception.line, "new spool");
  EXPECT_EQ(d.last_exception.event, 110);
  EXPECT_EQ(d.last_exception.init_restart, 1);
}

TEST(FleetModel, StatusWillAndDetections) {
  Fleet f("fleet");
  ASSERT_TRUE(f.on_message("fleet/cam-2/status",
                           "{\"seq\":1,\"epoch\":3,\"device\":\"cam-2\",\"online\":true,\"state\":\"running\","
                           "\"restarts\":2,\"uptime\":50,\"spool_dropped\":4,\"time\":1}",
                           100));
  // A reference into the fleet, not a copy: the messages fed below show up in d without another
  // lookup.
  const Device &d = f.devices().at("cam-2");
  EXPECT_TRUE(d.online);
  EXPECT_EQ(d.state, "running");
  EXPECT_EQ(d.restarts, 2);
  EXPECT_EQ(d.spool_dropped, 4u);
  f.on_message("fleet/cam-2/detections",
               "{\"seq\":2,\"epoch\":3,\"frames\":5,\"objects\":20,\"frames_total\":5,\"objects_total\":20}", 1000);
  f.on_message("fleet/cam-2/detections",
               "{\"seq\":3,\"epoch\":3,\"frames\":5,\"objects\":30,\"frames_total\":10,\"objects_total\":50}", 2000);
  EXPECT_DOUBLE_EQ(d.detections_per_s(2000), 5.0) << "50 objects in the 10 s window";
  // At 11500 the window reaches back to 1500, so the message of 1000 is out and the 30 objects of
  // 2000 give 30 / 10 s.
  EXPECT_DOUBLE_EQ(d.detections_per_s(11500), 3.0) << "the first has left the window";
  EXPECT_EQ(d.objects_total, 50u);
  // The broker's last will carries no number and always counts.
  EXPECT_TRUE(f.on_message("fleet/cam-2/status", "{\"device\":\"cam-2\",\"online\":false}", 3000));
  EXPECT_FALSE(d.online);
  EXPECT_EQ(d.last_seen_ms, 3000);
  // The will names neither state nor restarts, so both keep the values of the last full status;
  // 3500 - 3000 gives the age of 500 ms.
  std::string json = device_json(d, 3500);
  EXPECT_NE(json.find("\"device\":\"cam-2\",\"online\":false,\"state\":\"running\",\"restarts\":2"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"last_seen_ms_ago\":500"), std::string::npos) << json;
}

TEST(FleetModel, IgnoresWhatIsNotItsFleet) {
  Fleet f("fleet");
  EXPECT_FALSE(f.on_message("other/cam-1/status", "{\"seq\":1}", 0));
  EXPECT_FALSE(f.on_message("fleetx/cam-1/status", "{\"seq\":1}", 0));
  EXPECT_FALSE(f.on_message("fleet/cam-1", "{\"seq\":1}", 0));
  EXPECT_FALSE(f.on_message("fleet/cam-1/status", "{\"seq\":1", 0));
  EXPECT_FALSE(f.on_message("fleet/cam-1/status", "[1,2]", 0));
  // Only the cut-off object and the array count, as they came on a topic of this fleet; the three
  // foreign or short topics are turned away without counting. None of the five may create a
  // device.
  EXPECT_EQ(f.unreadable(), 2u);
  EXPECT_EQ(f.devices().size(), 0u);
}

}  // namespace
}  // namespace fleet
