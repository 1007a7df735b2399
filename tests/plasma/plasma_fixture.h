/*
 * Gives a test a fresh block and register catalogue, with helpers that load a library, post CUT
 * pairs and read registers back by group and name. Tests derive from it and work on the block
 * directly.
 */
#pragma once
// A process block wired to its own catalogue, as the planner builds it.

#include <gtest/gtest.h>

#include <string>

#include "io/io_catalogue.h"
#include "library_text.h"
#include "plasma/plasma_state.h"

namespace plasmatest {

class PlasmaBlock : public ::testing::Test {
 protected:
  PlasmaBlock() {
    // Has to come first, since publishing without a catalogue does nothing. The calls after it
    // create the groups in the order the register tests expect.
    block.io = &io;
    block.publish_base_registers();
    block.publish_sequence_registers();
    block.publish_cut_params();
  }

  void load(const std::string& json) {
    std::string error;
    ASSERT_TRUE(block.load_cut_library(json, &error)) << error;
  }
  void load_fixture(const char* name) { load(fixture_text(name)); }

  void post_cut(const char* key, const char* value) { block.parse_process_params("CUT", key, value); }
  void post_cut(int process, const char* material, const char* thickness) {
    post_cut("PROC", std::to_string(process).c_str());
    post_cut("MAT", material);
    post_cut("THK", thickness);
  }

  double reg(const char* group, const char* name) const {
    const BxIOPoint* p = io.find_point(group, name);
    EXPECT_NE(p, nullptr) << group << "/" << name;
    // A missing register has already failed the check above; returning a number lets the test go
    // on without reading through null.
    return p != nullptr ? p->read() : -12345.0;
  }
  double cut_reg(const char* name) const { return reg("core/PlasmaCutParam", name); }
  std::string cut_text(const char* name) const {
    return io.read_text(io.find_point("core/PlasmaCutParam", name));
  }

  // Declared before the block, which points to it, so it is destroyed after the block.
  BxIO io;
  BxPlasmaState block;
};

}  // namespace plasmatest
