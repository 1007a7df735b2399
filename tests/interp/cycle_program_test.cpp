// A drilling and tapping program file through the interpreter, a real
// planner and the stand-in card.

#include <gtest/gtest.h>

#include "card_cycle_fixture.h"
#include "cycle_trace.h"
#include "support/temp_dir.h"

namespace {

class CycleProgram : public bxtest::CardCycleTest {
 protected:
  // Writes the text into the fixture's temporary folder, submits that file and waits until the
  // interpreter is idle, so the caller reads card, sink and state after the whole program. Returns
  // nothing when no error stands.
  std::optional<BxError> run_file(const std::string& text) {
    interp_->submit_file(dir_.write("cycles.ngc", text).string());
    interp_->wait_idle();
    if (!interp_->has_error()) return std::nullopt;
    return interp_->last_error();
  }
  bxtest::TempDir dir_;
};

TEST_F(CycleProgram, DrillsThenTapsRigidlyOnTheCard) {
  tp_->set_spindle_caps(2 | 8);
  const auto e = run_file(
      "G21 G90 G17 G94\n"
      "G0 X0 Y0 Z20\n"
      "M3 S1000\n"
      "F200\n"
      "G99 G81 X10 Y10 R2 Z-5\n"
      "X20\n"
      "G98 G80\n"
      "G95 M29 S500\n"
      "G84 X30 R2 Z-8 F1.25 (@BX#-THC STATE=OFF)\n"
      "G80\n"
      "M5\n"
      "M30\n");
  ASSERT_FALSE(e) << e->message << " (line " << e->line << ")";
  const auto taps = card_->taps();
  ASSERT_EQ(taps.size(), 1u);
  // Lines count from 1 and G84 is on the ninth. Its block names no Y, so Y10 is still the one
  // given with the first drilled hole.
  EXPECT_EQ(taps[0].line, 9);
  EXPECT_EQ(taps[0].start.x, 30);
  EXPECT_EQ(taps[0].start.y, 10);
  EXPECT_EQ(taps[0].start.z, 2);
  EXPECT_EQ(taps[0].bottom.z, -8);
  EXPECT_EQ(taps[0].pitch, 1.25);
  EXPECT_EQ(taps[0].rpm, 500);
  EXPECT_EQ(taps[0].right_hand, 1);

  const bxtest::Lines a = bxtest::actions(sink_);
  // G99 leaves the tool at R, so the rapid to X20 already runs at Z2 and the following move to the
  // R plane has no length; hence the repeated line.
  const bxtest::Lines drilling{"G0 X10 Y10 Z20", "G0 X10 Y10 Z2", "G1 X10 Y10 Z-5 F200", "G0 X10 Y10 Z2",
                               "G0 X20 Y10 Z2",  "G0 X20 Y10 Z2", "G1 X20 Y10 Z-5 F200", "G0 X20 Y10 Z2"};
  const auto at = std::search(a.begin(), a.end(), drilling.begin(), drilling.end());
  EXPECT_NE(at, a.end()) << "the two holes, back to R between them";
  const bxtest::Lines tapping{"G0 X30 Y10 Z2", "G0 X30 Y10 Z2", "rigid_tap"};
  EXPECT_NE(std::search(a.begin(), a.end(), tapping.begin(), tapping.end()), a.end());
  EXPECT_EQ(state().machine_pos.x, 30);
  // G98 is in force for the tap, but the drilling had left the tool at Z2, so the starting height
  // and the R plane are the same.
  EXPECT_EQ(state().machine_pos.z, 2);
  EXPECT_FALSE(state().m29_active) << "G80 ends the rigid mode";
}

}  // namespace
