// The bxsimcard program's commands: one JSON answer per line, in process and
// through the program's standard input.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "card_fixture.h"
#include "command_line.h"
#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace simtest {
namespace {

using nlohmann::json;

// Parsing throws on text that is not valid JSON, so each use also checks the form of the answer.
json answer(bx::simcard::SimCard& card, const std::string& line) {
  return json::parse(bx::simcard::run_command(card, line).json);
}

// One card serves the whole test, and the checks after the table read the state its commands left
// behind. Changing a row such as "estop on" or "identity serial 77" therefore changes what must be
// expected further down.
TEST_F(CardTest, CommandsAnswerWithOneJsonLineEach) {
  start();
  ASSERT_TRUE(client->open_session(0x1235));
  struct Case {
    const char* line;
    bool ok;
    const char* error_part;
  };
  // These commands reach the card by a direct call and not as datagrams, so the loss, drop and
  // delay rows can't swallow an answer. Limits are tried on both sides, as with input 95 and input
  // 96.
  const Case cases[] = {
      {"estop on", true, ""},
      {"estop maybe", false, "takes on or off"},
      {"input 95 on", true, ""},
      {"input 96 on", false, "outside 0..95"},
      {"loss 0.1 0 seed=7", true, ""},
      {"loss 2 0", false, "fraction from 0 to 1"},
      {"link clear", true, ""},
      {"refuse 0xC0D4 400 2", true, ""},
      {"ignore 0xC0E7 always", true, ""},
      {"ignore 0xC0E7 0", true, ""},
      {"drop to-card seq=5", true, ""},
      {"reorder from-card 0.5 20 seed=3", true, ""},
      {"delay sideways 5", false, "to-card or from-card"},
      {"fault 0x00400000 disarm", true, ""},
      {"fault 0x4000", false, "0x00100000 and above"},
      {"bad-position 0 nan reports=2", true, ""},
      {"report fifo 120", true, ""},
      {"report fifo real", true, ""},
      {"identity serial 77", true, ""},
      {"identity key other", true, ""},
      {"identity colour red", false, "unknown identity field"},
      {"spoof status 0x4000", true, ""},
      {"message hello there", true, ""},
      {"home-switch 2 -2000", true, ""},
      {"probe-surface 2 off", true, ""},
      {"home-switch 24 5", false, "outside 0..23"},
      {"probe-surface 1 nan", false, "finite"},
      {"frobnicate", false, "unknown command"},
      {"", false, "empty command"},
  };
  for (const Case& k : cases) {
    const json a = answer(*card, k.line);
    EXPECT_EQ(a["ok"], k.ok) << k.line << " -> " << a.dump();
    // Only a refusal has its error text examined, and only for a telling part, so the rest of the
    // wording may change.
    if (!k.ok) {
      EXPECT_NE(a["error"].get<std::string>().find(k.error_part), std::string::npos) << a.dump();
    }
  }
  const json session = answer(*card, "get session");
  EXPECT_EQ(session["active"], true);
  EXPECT_EQ(session["sessionId"], 0x1235);
  // Still on, although "estop maybe" came after "estop on": a refused command leaves the setting
  // as it was.
  EXPECT_EQ(session["estop"], true);
  EXPECT_EQ(answer(*card, "get config")["config"]["serial"], 77);
  const json cycles = answer(*card, "get cycles");
  EXPECT_EQ(cycles["homing"].size(), 6u);
  EXPECT_EQ(cycles["probe"]["armed"], false);
  EXPECT_EQ(cycles["thread"]["running"], false);
  // Reads the stored value from the card's core, since an "ok" answer alone would not show that
  // the number arrived.
  card->inspect([](const bx::simcard::CardCore& c) { EXPECT_EQ(c.state().home_switch[2], -2000.0); });
  const json stats = answer(*card, "get stats");
  // The single session request made by open_session at the start is the only one counted.
  EXPECT_EQ(stats["receivedPerId"]["0xC198"], 1);
  EXPECT_EQ(stats["motion"]["dryTicks"], 0);
  const json timing = answer(*card, "get timing");
  EXPECT_EQ(timing["underruns"], 0);
  EXPECT_EQ(timing["underrunsWhileHeldUp"], 0);
  const json d = answer(*card, "get datagrams id=0xC198 bytes");
  ASSERT_EQ(d["datagrams"].size(), 1u);
  EXPECT_EQ(d["datagrams"][0]["size"], 32);
  // Sixteen hex digits are the 8-byte header in wire order: the magic 0xAA4321BB appears as
  // BB2143AA and the id word 0xC198 as 98C10000.
  EXPECT_EQ(d["datagrams"][0]["bytes"].get<std::string>().substr(0, 16), "BB2143AA98C10000");
  // run_command only reports the wish to quit; ending is left to its caller, so the test carries
  // on.
  EXPECT_TRUE(bx::simcard::run_command(*card, "quit").quit);
}

TEST(SimCardProgram, PrintsItsPortThenAnswersStandardInput) {
  bxtest::TempDir dir;
  const auto config = dir.write("sim.json", R"({"motors": 3, "serial": 99})");
  // The first line ends in CR LF to show that the CR is not taken as part of the command. An
  // unknown command sits in the middle to show that the program reads on after a refusal.
  const auto commands =
      dir.write("commands.txt", "get config\r\nestop on\nget session\nnonsense\nquit\nget stats\n");
  const auto out = dir.path() / "out.txt";
  const std::string cmd = std::string(BXSIMCARD_PATH) + " --config " + config.string() + " < " +
                          commands.string() + " > " + out.string();
  // std::system returns after the program has ended, so the output file is complete when it is
  // read.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::istringstream lines(bxtest::read_file(out));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  // rfind with position 0 tests for a prefix; the number then begins at offset 5.
  ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
  EXPECT_GT(std::stoi(line.substr(5)), 0);
  std::vector<json> answers;
  while (std::getline(lines, line)) answers.push_back(json::parse(line));
  // Five answers for six commands, because "get stats" follows quit. The assertion also guards the
  // indexes used below.
  ASSERT_EQ(answers.size(), 5u) << "nothing is answered after quit";
  EXPECT_EQ(answers[0]["config"]["motors"], 3);
  EXPECT_EQ(answers[0]["config"]["serial"], 99);
  EXPECT_EQ(answers[2]["estop"], true);
  EXPECT_EQ(answers[3]["ok"], false);
  EXPECT_EQ(answers[4]["ok"], true);
}

// An input that is at its end from the start must not be taken for a quit command.
TEST(SimCardProgram, RunsWithNothingOnItsInputUntilASignalStopsIt) {
  // As a script starts it in the background.
  bx::platform::ChildProcess card;
  // The shell passes the argument after the script as $0, which spares quoting the path. exec puts
  // the program in the shell's place, so the signal from stop reaches the card itself.
  ASSERT_TRUE(card.start("/bin/sh", {"-c", "exec \"$0\" --port 0 < /dev/null", BXSIMCARD_PATH}))
      << card.error();
  std::string line;
  unsigned port = 0;
  // With --port 0 the printed line is the only way to learn the port. The conditions run left to
  // right, so the line is scanned only if one was read.
  ASSERT_TRUE(card.read_line(line, 10000) && std::sscanf(line.c_str(), "port %u", &port) == 1 && port > 0)
      << "the card said \"" << line << "\"";
  CardClient client(static_cast<uint16_t>(port));
  // Ten requests spread over about a second also catch a program that answers at first and exits a
  // little later.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client.request(identify())) << "no answer to request " << i << " after the input ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(card.stop(10000), 0) << "SIGTERM ends it in order";
}

TEST(SimCardProgram, RefusesBadArgumentsAndConfigurations) {
  bxtest::TempDir dir;
  const auto bad = dir.write("bad.json", R"({"motors": 99})");
  const auto err = dir.path() / "err.txt";
  struct Case {
    std::string args;
    int status;
    const char* says;
  };
  // Status 2 marks an argument or configuration that is refused outright; status 1 marks a bind
  // that fails, here because 300 is too large for an address part.
  const Case cases[] = {
      {"--config " + bad.string(), 2, "card setting \"motors\" is 99"},
      {"--config " + (dir.path() / "missing.json").string(), 2, "cannot read the card configuration"},
      {"--port 70000", 2, "not a port number"},
      {"--bind 10.0.0.300", 1, "cannot bind 10.0.0.300"},
      {"--frobnicate", 2, "unknown or incomplete option"},
  };
  for (const Case& k : cases) {
    // Standard output is thrown away, so the message must arrive on standard error to be found.
    const std::string cmd =
        std::string(BXSIMCARD_PATH) + " " + k.args + " < /dev/null > /dev/null 2> " + err.string();
    const int rc = std::system(cmd.c_str());
    // WEXITSTATUS has a meaning only after a normal exit, so a crash has to be ruled out first.
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), k.status) << k.args;
    EXPECT_NE(bxtest::read_file(err).find(k.says), std::string::npos)
        << k.args << ": " << bxtest::read_file(err);
  }
  // Help is a success and goes to standard output, the only stream redirected here. The shell
  // truncates the file, so no earlier error text is left in it.
  const std::string help = std::string(BXSIMCARD_PATH) + " --help > " + err.string();
  ASSERT_EQ(std::system(help.c_str()), 0);
  for (const char* command : {"estop on|off", "loss <to-card> <from-card> seed=<n>", "get stats", "quit"}) {
    EXPECT_NE(bxtest::read_file(err).find(command), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace simtest
