#pragma once
// An interpreter on a recording sink, without a worker or planner.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "interp/interp.h"
#include "support/recording_sink.h"

namespace bxtest {

// A lathe's configuration: X words are diameters, or radii with x_diameter false.
inline BxInterpConfig lathe_config(bool x_diameter = true) {
  BxInterpConfig c;
  c.lathe = true;
  c.x_diameter = x_diameter;
  return c;
}

class InterpTest : public ::testing::Test {
 protected:
  explicit InterpTest(BxInterpConfig config = BxInterpConfig()) : interp_(config, &sink_) {}

  // Parses one line with the line counter advanced, as an operator line would.
  BxBlock parse(const std::string& text) {
    ++interp_.line_counter;
    auto r = interp_.parse_block(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
    return r.ok() ? r.value() : BxBlock();
  }

  BxError parse_error(const std::string& text) {
    ++interp_.line_counter;
    auto r = interp_.parse_block(text);
    EXPECT_FALSE(r.ok()) << text;
    return r.ok() ? BxError() : r.error();
  }

  BxInterpState& state() { return interp_.state(); }

  RecordingSink sink_;
  BxInterp interp_;
};

}  // namespace bxtest
