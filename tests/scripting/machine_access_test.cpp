// The member checks pick up the planner's mailbox and driver position once
// the planner carries them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripting/machine_access_members.h"

namespace {

// A small planner with the members that the checks look for; its mailbox refuses once 16 commands
// are waiting.
struct PlannerWithMailbox {
  std::vector<std::pair<int, std::string>> posted;
  BxPose driver;
  bool post_host_cmd(int code, const char* text) {
    if (posted.size() >= 16) return false;
    posted.emplace_back(code, text);
    return true;
  }
  BxPose driver_position() const { return driver; }
};

// Has neither member, so it takes the fallback path at compile time.
struct PlannerWithout {};

TEST(MachineAccess, MailboxAndDriverPositionWhenThePlannerHasThem) {
  PlannerWithMailbox tp;
  tp.driver.y = 3.5;
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(bx::scripting::post_host_command(&tp, 1, ""));
  EXPECT_FALSE(bx::scripting::post_host_command(&tp, 1, "")) << "the seventeenth is refused";
  EXPECT_EQ(bx::scripting::driver_position(&tp).y, 3.5);
  PlannerWithout bare;
  // Without a mailbox the post is refused just as by a full one, and the driver position falls
  // back to a pose whose y is 0.
  EXPECT_FALSE(bx::scripting::post_host_command(&bare, 5, "G0 X0"));
  EXPECT_EQ(bx::scripting::driver_position(&bare).y, 0.0);
}

}  // namespace
