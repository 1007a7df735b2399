// "@BX#-" directives in comments: key=value pairs to the sink's process
// parameters, STATE to the planner's process lines in motion order.

#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "card_cycle_fixture.h"
#include "interp_fixture.h"

namespace {

using bxtest::InterpTest;

class ProcessDirectives : public InterpTest {
 protected:
  // Runs one line as a block, expects it to succeed, and returns a {kind, key, value} triple for
  // each pair the sink got. The sink is cleared first, so calls can follow each other in one test.
  std::vector<std::vector<std::string>> params_after(const std::string& line) {
    sink_.clear();
    EXPECT_FALSE(interp_.execute_block(parse(line))) << line;
    std::vector<std::vector<std::string>> out;
    for (const auto& c : sink_.calls_of("process_params")) out.push_back(c.texts);
    return out;
  }
};

TEST_F(ProcessDirectives, PairsReachTheSinkWithTheKindAsWritten) {
  using Texts = std::vector<std::vector<std::string>>;
  struct Case {
    const char* line;
    Texts expected;
  };
  // Spaces and tabs separate the pairs, and the first = splits key from value, so GAS=N2=x keeps
  // "N2=x". An empty value is passed on, but =2 without a key and B without a = are dropped.
  const Case cases[] = {
      {"(@BX#-PLASMA AMPS=45 STATE=ON)", Texts{{"PLASMA", "AMPS", "45"}}},
      {"(@BX#-FOO A=1 =2 B)", Texts{{"FOO", "A", "1"}}},
      {"(@BX#-laser\tPOWER=80\t GAS=N2=x)", Texts{{"laser", "POWER", "80"}, {"laser", "GAS", "N2=x"}}},
      {"(cut starts @BX#-THC VOLTS= DELAY=0.5)", Texts{{"THC", "VOLTS", ""}, {"THC", "DELAY", "0.5"}}},
      {"(@BX#- AMPS=45)", Texts{}},  // no kind: nothing
      {"(@BX#-STATE=ON)", Texts{}},  // the kind is "STATE=ON", and no pairs follow
      {"(plain comment A=1)", Texts{}},
      {"G4 P0 (@bx#-PLASMA AMPS=45)", Texts{}},  // the marker is case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(params_after(c.line), c.expected) << c.line;
}

// A thickness that is no finite number refuses the line it was posted on,
// before any pair of the line is taken.
TEST_F(ProcessDirectives, AThicknessThatIsNotFiniteRefusesTheLine) {
  // 1e999 is written as a number but is too large for a double, so it must be caught like inf.
  // PROC and MAT stand before THK on the line, which shows that the values are checked before the
  // first pair is sent.
  for (const char* value : {"inf", "-inf", "nan", "1e999"}) {
    SCOPED_TRACE(value);
    sink_.clear();
    const BxBlock block = parse(std::string("(@BX#-CUT PROC=12 MAT=Steel THK=") + value + " CUTH=1.5)");
    const BxMaybeError error = interp_.execute_block(block);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->line, block.line);
    EXPECT_EQ(error->message, std::string("CUT THK=") + value +
                                  " refused: the thickness is not a finite number - post the material "
                                  "thickness in mm");
    EXPECT_TRUE(sink_.calls_of("process_params").empty());
  }
  EXPECT_EQ(params_after("(@BX#-CUT THK=6.35)").size(), 1u);
}

// A STATE with no planner to take it is no error, and it does not turn up among the sink's
// parameters either.
TEST_F(ProcessDirectives, StateWithoutAPlannerIsDropped) {
  EXPECT_TRUE(params_after("(@BX#-THC STATE=off)").empty());
}

TEST_F(ProcessDirectives, PairsStillReachTheSinkDuringAReplay) {
  interp_.replaying = true;
  EXPECT_EQ(params_after("(@BX#-PLASMA AMPS=45)").size(), 1u);
}

class ProcessDirectivesOnAPlanner : public bxtest::CardCycleTest {
 protected:
  void SetUp() override {
    CardCycleTest::SetUp();
    // The handler and switched() both take mutex_, so the list can be filled on one thread and
    // read on another.
    tp_->set_process_handler([this](int channel, bool on) {
      std::lock_guard lock(mutex_);
      switched_.emplace_back(channel, on);
    });
  }
  std::vector<std::pair<int, bool>> switched() {
    std::lock_guard lock(mutex_);
    return switched_;
  }

  std::mutex mutex_;
  std::vector<std::pair<int, bool>> switched_;
};

TEST_F(ProcessDirectivesOnAPlanner, StateSwitchesTheKindsLineWhenTheMotionGetsThere) {
  ASSERT_FALSE(
      run("(@BX#-PLASMA AMPS=45 STATE=ON)\n"
          "(@BX#-THC STATE=off)\n"
          "(@BX#-LASER STATE=1)\n"
          "(@BX#-LASER STATE=On)\n"
          "(@BX#-FOO STATE=ON)"));
  // PLASMA switches channel 2, THC 0 and LASER 1, while FOO has no channel and adds nothing. ON
  // and 1 give true; off and also On give false, so the spelling of ON matters.
  EXPECT_EQ(switched(), (std::vector<std::pair<int, bool>>{{2, true}, {0, false}, {1, true}, {1, false}}));
  const auto params = sink_.calls_of("process_params");
  ASSERT_EQ(params.size(), 1u) << "STATE never goes to the process parameters";
  EXPECT_EQ(params[0].texts, (std::vector<std::string>{"PLASMA", "AMPS", "45"}));
}

// A replay rebuilds state without running the machine, so it must not switch a process line. The
// pairs only describe the process and still go through.
TEST_F(ProcessDirectivesOnAPlanner, StateIsNotReplayed) {
  interp_->with_state_locked([&] { interp_->replaying = true; });
  ASSERT_FALSE(run("(@BX#-PLASMA AMPS=45 STATE=ON)"));
  interp_->with_state_locked([&] { interp_->replaying = false; });
  EXPECT_TRUE(switched().empty());
  EXPECT_EQ(sink_.count("process_params"), 1u) << "the pairs are replayed";
}

}  // namespace
