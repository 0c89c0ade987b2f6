// The endpoint's view of its connection to the driver daemon.
#include <gtest/gtest.h>

#include "dispatcher/core/vsp_link.h"

namespace {

using namespace std::chrono_literals;
using Clock = vsp_link::Clock;

TEST(VspLink, LostOnceCountedWhileAwayBackOnce) {
  vsp_link link;
  const Clock::time_point t0{};
  // Up: device data is delivered, nothing counted.
  EXPECT_FALSE(link.drop(5));
  const uint64_t g = link.generation();
  // Every thread that sees the failure reports it; only the first gets to say it.
  EXPECT_TRUE(link.lose(g, t0 + 1s));
  EXPECT_FALSE(link.lose(g, t0 + 2s));
  EXPECT_TRUE(link.lost());
  EXPECT_TRUE(link.drop(100));
  EXPECT_TRUE(link.drop(23));
  vsp_link::Outage o = link.restore(t0 + 4500ms);
  EXPECT_EQ(o.bytes, 123u);
  EXPECT_EQ(o.length, 3500ms);
  EXPECT_FALSE(link.lost());
  EXPECT_FALSE(link.drop(7));
  // A second outage starts from nothing.
  EXPECT_TRUE(link.lose(link.generation(), t0 + 10s));
  EXPECT_EQ(link.restore(t0 + 11s).bytes, 0u);
}

TEST(VspLink, AFailureOnTheOldConnectionDoesNotLoseTheNewOne) {
  vsp_link link;
  const uint64_t before = link.generation();
  ASSERT_TRUE(link.lose(before, Clock::now()));
  link.restore(Clock::now());
  // A request sent before the outage answers late with 1167.
  EXPECT_FALSE(link.lose(before, Clock::now()));
  EXPECT_FALSE(link.lost());
  EXPECT_FALSE(link.drop(1));
}

TEST(VspLink, RestoreWithoutLossCostsNothing) {
  vsp_link link;
  const uint64_t g = link.generation();
  vsp_link::Outage o = link.restore(Clock::now());
  EXPECT_EQ(o.bytes, 0u);
  EXPECT_EQ(link.generation(), g);
}

TEST(VspLink, Lines) {
  EXPECT_EQ(vsp_link_lost_text("COM5", 1167),
            "Lost the connection to the virtual port driver (error 1167); COM5 is served again once the driver is "
            "back, device data for it is dropped and counted until then");
  struct Case {
    long long ms;
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, 0, "Virtual port driver back after 0.0 s, COM7 served again; 0 byte(s) of device data could not be "
             "delivered while it was away"},
      {2345, 1, "Virtual port driver back after 2.3 s, COM7 served again; 1 byte(s) of device data could not be "
                "delivered while it was away"},
      {61999, 5000000000ull, "Virtual port driver back after 61.9 s, COM7 served again; 5000000000 byte(s) of device "
                             "data could not be delivered while it was away"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vsp_link_back_text("COM7", {c.bytes, std::chrono::milliseconds(c.ms)}), c.text) << c.ms;
}

}  // namespace
