// bxrun on the simulated card: why a run stopped, in words that name the
// cause, and runs side by side that each get their own card.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

#if defined(BX_HAVE_SIMCARD)

namespace bxrun_card_stop {

struct Outcome {
  int status = -1;
  std::string out;
};

// One bxrun --simcard run of program, its lock folder in dir.
Outcome runOnCard(const bxtest::TempDir& dir, const std::string& program, const std::string& commands) {
  const auto out = dir.path() / "stdout.txt";
  const std::string cmd = "ProgramData=" + dir.path().string() + " BXRUN_SIMCARD_COMMANDS='" + commands +
                          "' timeout 120 " + BXRUN_PATH + " --simcard " + program + " >" + out.string() +
                          " 2>&1";
  const int rc = std::system(cmd.c_str());
  Outcome r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = bxtest::read_file(out);
  return r;
}

struct StopCase {
  const char* name;
  const char* commands;  // sent to the card 0.3 s into the run
  const char* said;      // what the run's end says
};

// The example machine on the card: a card that stops reporting, and the
// card's own E-Stop. Neither names a motor: no limit switch of the example
// is tripped on the card.
TEST(BxrunOnCard, ARunThatStopsSaysWhy) {
  const StopCase cases[] = {
      {"card silent", "mute on",
       "error            the simulated card went offline: the driver heard nothing"},
      {"E-Stop", "estop on", "error            the machine was stopped by a fault: E-Stop"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    bxtest::TempDir dir;
    const auto program = dir.write("line.ngc", "G21 G90\nG1 X100 F1200\nM30\n");  // 5 s
    const Outcome r = runOnCard(dir, program.string(), c.commands);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("result           stopped with an error"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("(motor"), std::string::npos) << r.out;
  }
}

// Every simulated card listens on 127.0.0.1, each on its own port: a run
// started while another runs gets its own card, not the other's lock.
TEST(BxrunOnCard, TwoRunsAtOnceEachRunToTheirEnd) {
  bxtest::TempDir dir;
  // 12 s each: longer than a run waits for its card to come online, so one
  // that had to wait for the other's to be let go would fail.
  const auto program = dir.write("line.ngc", "G21 G90\nG1 X240 F1200\nM30\n");
  const std::string run =
      "ProgramData=" + dir.path().string() + " timeout 120 " + BXRUN_PATH + " --simcard " + program.string();
  const auto first = dir.path() / "first.txt";
  const auto second = dir.path() / "second.txt";
  const auto statuses = dir.path() / "statuses.txt";
  const std::string cmd = "sh -c '" + run + " >" + first.string() + " 2>&1 & " + run + " >" +
                          second.string() + " 2>&1; b=$?; wait $!; a=$?; echo $a $b >" + statuses.string() +
                          "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::istringstream codes(bxtest::read_file(statuses));
  int a = -1, b = -1;
  codes >> a >> b;
  const std::string firstOut = bxtest::read_file(first);
  const std::string secondOut = bxtest::read_file(second);
  EXPECT_EQ(a, 0) << firstOut;
  EXPECT_EQ(b, 0) << secondOut;
  EXPECT_NE(firstOut.find("ran to its end"), std::string::npos) << firstOut;
  EXPECT_NE(secondOut.find("ran to its end"), std::string::npos) << secondOut;
}

}  // namespace bxrun_card_stop

#endif
