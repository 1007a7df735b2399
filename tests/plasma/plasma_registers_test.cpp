/*
 * Checks the registers that the block publishes: the order and titles of the groups, their
 * defaults, which ones persist or hold text, and whose value stands after both sides have written.
 * Publishing the sequence groups again keeps what the host wrote, whereas publishing the cut
 * values puts the block's own numbers back. The last test runs a block that has no catalogue.
 */
#include <gtest/gtest.h>

#include "plasma_fixture.h"

namespace {

using plasmatest::PlasmaBlock;

class Registers : public PlasmaBlock {};

TEST_F(Registers, NewCatalogueHoldsTheGroupsInOrderWithTheirDefaults) {
  // Stops the test before it indexes groups that do not exist. Further groups may follow these
  // four.
  ASSERT_GE(io.device_count(), 4);
  EXPECT_STREQ(io.device_name(0), "core/base");
  EXPECT_STREQ(io.device_name(1), "core/PlasmaMachineParam");
  EXPECT_STREQ(io.device_name(2), "core/PlasmaCutParam");
  EXPECT_STREQ(io.device_name(3), "core/PlasmaStatus");
  EXPECT_EQ(io.device_display(1), "Plasma sequence (machine)");
  EXPECT_EQ(io.device_display(3), "Plasma run screen");
  EXPECT_EQ(io.device_display(2), "");

  EXPECT_EQ(io.read_text(io.find_point("core/base", "Version")), "0.18.0");
  EXPECT_EQ(io.read_text(io.find_point("core/base", "Name")), "BxCore");
  EXPECT_EQ(reg("core/base", "VersionMinor"), 18);
  EXPECT_EQ(reg("core/PlasmaStatus", "TorchEnable"), 1);
  EXPECT_EQ(reg("core/PlasmaStatus", "ThcAllow"), 1);
  EXPECT_EQ(reg("core/PlasmaStatus", "JobStarts"), 0);
  EXPECT_DOUBLE_EQ(reg("core/PlasmaMachineParam", "MaxCutHeight"), 2.5);
  EXPECT_DOUBLE_EQ(reg("core/PlasmaMachineParam", "MinCutHeight"), 0.8);
  EXPECT_DOUBLE_EQ(reg("core/PlasmaMachineParam", "ArcLostGrace"), 0.3);
  EXPECT_DOUBLE_EQ(reg("core/PlasmaMachineParam", "ProbeSpeed"), 300);
  EXPECT_EQ(cut_reg("ThcEnabled"), 1);
  EXPECT_EQ(cut_reg("FromLibrary"), 0);
  EXPECT_EQ(cut_reg("PlateKnown"), 0);
  EXPECT_EQ(io.point_description(io.find_point("core/PlasmaMachineParam", "Deadband")),
            "THC deadband (V, 0 = the tarvik.thc value)");
}

TEST_F(Registers, OnlyMachineParametersPersistAndTextsAreMarked) {
  int machine = 0, cut = 0;
  // Walks the whole catalogue and not a list of names, so a new register with the wrong persist or
  // text flag is caught too.
  for (int i = 0; i < io.available_count(); ++i) {
    const BxIOPoint* p = io.available_handle(i);
    const std::string device = io.available_device(i);
    EXPECT_EQ(p->kind(), kBxIORegister) << p->pin();
    EXPECT_EQ(p->persist(), device == "core/PlasmaMachineParam") << device << "/" << p->pin();
    const std::string pin = p->pin();
    const bool text = pin == "Material" || pin == "Note" || pin == "Gas" || pin == "ProcessName" ||
                      pin == "Version" || pin == "Name";
    EXPECT_EQ(p->is_text(), text) << pin;
    machine += device == "core/PlasmaMachineParam";
    cut += device == "core/PlasmaCutParam";
  }
  // The loop alone would not notice a register that was added or dropped with correct flags; these
  // totals do, and must change along with the groups.
  EXPECT_EQ(machine, 16);
  EXPECT_EQ(cut, 23);
}

TEST_F(Registers, HostValuesSurviveRepublishingTheSequenceGroups) {
  io.find_point("core/PlasmaMachineParam", "MaxCutHeight")->write(4);
  io.find_point("core/PlasmaStatus", "TorchEnable")->write(0);
  io.find_point("core/PlasmaCutParam", "PlateZ")->write(-12.5);
  // The second publication, after the one in the fixture's constructor. It must not bring back
  // defaults such as 2.5 for MaxCutHeight or 1 for TorchEnable. PlateZ belongs to the cut group
  // yet keeps its value as well.
  block.publish_sequence_registers();
  EXPECT_EQ(reg("core/PlasmaMachineParam", "MaxCutHeight"), 4);
  EXPECT_EQ(reg("core/PlasmaStatus", "TorchEnable"), 0);
  EXPECT_EQ(cut_reg("PlateZ"), -12.5);
}

TEST_F(Registers, ScriptWritesLastUntilTheNextPublication) {
  io.find_point("core/PlasmaCutParam", "CutHeight")->write(5);
  EXPECT_EQ(cut_reg("CutHeight"), 5);
  // The reset publishes the block's own cut height, 0 with nothing posted, over the 5 that was
  // written to the register only.
  block.reset_job();
  EXPECT_EQ(cut_reg("CutHeight"), 0);
}

TEST(RegistersWithoutCatalogue, EverythingIsANoOp) {
  BxPlasmaState block;
  block.publish_base_registers();
  block.publish_sequence_registers();
  block.publish_cut_params();
  block.publish_number("g", "n", "d", 1, true);
  block.publish_text("g", "n", "d", "t");
  block.parse_process_params("CUT", "SEQ", "BX");
  block.reset_job();
  // SEQ had set this flag and the reset cleared it again. Without a catalogue only the publishing
  // falls away; the block still parses, resets and counts program starts.
  EXPECT_TRUE(block.controller_sequence == false);
  EXPECT_EQ(block.program_starts, 1u);
}

}  // namespace
