// The example program, run as a user runs it: the simulated card as its own
// program on 127.0.0.1, the example machine file pointed at it, and the tour
// on a short program, without a card IP (so no scan goes out).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/child_process.h"
#include "sdk/peer/card_machine.h"

namespace sdktest {
namespace {

bool has_line(const std::string& out, const std::string& line) {
  return out.find(line + "\n") != std::string::npos;
}

TEST(SdkTour, ToursTheMachineOnTheSimulatedCard) {
  bxtest::TempDir dir;
  setenv("ProgramData", (dir.path() / "programdata").c_str(), 1);
  setenv("LOCALAPPDATA", (dir.path() / "localappdata").c_str(), 1);
  const auto sim = dir.write("sim.json", R"({ "boardId": "0x5C55", "inputs": [63] })");
  bx::platform::ChildProcess card;
  ASSERT_TRUE(card.start(BXSIMCARD_PATH, {"--config", sim.string(), "--bind", "127.0.0.1", "--port", "0"}))
      << card.error();
  std::string line;
  unsigned port = 0;
  ASSERT_TRUE(card.read_line(line, 10000) && std::sscanf(line.c_str(), "port %u", &port) == 1 && port > 0)
      << "the simulated card said \"" << line << "\"";

  const auto machine = dir.write("machine.json", example_config_text(static_cast<uint16_t>(port)));
  copy_example_macros(dir.path());
  struct Case {
    const char* file;
    const char* program;
    int status;
    std::vector<std::string> lines;
  };
  // Z's travel ends at 0: the work zero sits 20 below it, so the streamed
  // "G0 Z5" stays inside.
  const Case cases[] = {
      {"short.ngc",
       "G21 G90\nG10 L2 P1 X0 Y0 Z-20\nG54\nG1 X20 Y15 F1200\nG0 X25\nM30\n",
       0,
       {"controller: board , firmware 0.00, ip 127.0.0.1", "file run 1 ended with 0",
        "stream run 2 ended with 0", "position X 0.000 Y 0.000 Z -15.000, line 2 of 2, result 0"}},
      // A failed run fails the tour, which still streams and shows the messages.
      {"faulty.ngc",
       "G21 G90\nG10 L2 P1 X0 Y0 Z-20\nG54\nG1 X20 Y15 F1200\nG1 X[1/0]\nM30\n",
       1,
       {"file run 1 ended with -11", "stream run 2 ended with 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto part = dir.write(c.file, c.program);
    bx::platform::ChildProcess tour;
    ASSERT_TRUE(tour.start(SDK_TOUR_PATH, {machine.string(), part.string()})) << tour.error();
    std::string out;
    while (tour.read_line(line, 120000)) out += line + "\n";
    EXPECT_EQ(tour.finish(10000), c.status) << out;
    for (const std::string& expected : c.lines)
      EXPECT_TRUE(has_line(out, expected)) << expected << "\n" << out;
  }
  EXPECT_EQ(card.stop(5000), 0);
}

}  // namespace
}  // namespace sdktest
