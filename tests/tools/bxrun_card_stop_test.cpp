// bxrun on the simulated card: why a run stopped, in words that name the
// cause, and runs side by side that each get their own card.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bxrun_run.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#if defined(BX_HAVE_SIMCARD)

namespace bxrun_card_stop {

using bxrun_run::SpawnedRun;
using bxrun_run::summary_of;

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

// The folder the summary names after "see the driver's log in ".
std::filesystem::path namedLogFolder(const std::string& summary) {
  const std::string lead = "see the driver's log in ";
  const size_t at = summary.find(lead);
  if (at == std::string::npos) return {};
  const size_t from = at + lead.size();
  return summary.substr(from, summary.find(')', from) - from);
}

// A card that stops reporting in the middle of the example part (before its
// second tool change) or of the lathe part (while the thread waits behind a
// turning pass) stops the run for that: the summary names the card gone
// offline first, not the tool change or thread the stop cut short, shows no
// FIFO level it never measured, and the log folder it names is there.
TEST(BxrunOnCard, ACardThatWentOfflineIsNamedBeforeWhatItInterrupted) {
  const struct Case {
    const char* name;
    std::string args;
  } cases[] = {
      {"mill", std::string(BX_EXAMPLES_DIR) + "/part.ngc"},
      {"lathe", "--config " + bxtest::fixture("machines/lathe.json").string() + " " +
                    bxtest::fixture("machines/lathe_part.ngc").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bxtest::TempDir dir;
    const auto out = dir.path() / "stdout.txt";
    // The temporary folder, and the log kept of it, go to the test's folder.
    const std::string cmd = "TMPDIR=" + dir.path().string() + " ProgramData=" + dir.path().string() +
                            " BXRUN_SIMCARD_COMMANDS='mute on' timeout 120 " + BXRUN_PATH + " --simcard " +
                            c.args + " >" + out.string() + " 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    const std::string summary = summary_of(bxtest::read_file(out));
    EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 1) << summary;
    EXPECT_NE(summary.find("result           stopped with an error"), std::string::npos) << summary;
    EXPECT_NE(summary.find("error            the simulated card went offline"), std::string::npos) << summary;
    for (const char* other : {"tool change", "M6", "thread pass", "Threading", "fifo.min         -1"}) {
      EXPECT_EQ(summary.find(other), std::string::npos) << other << "\n" << summary;
    }
    const std::filesystem::path logs = namedLogFolder(summary);
    EXPECT_FALSE(logs.empty()) << summary;
    if (logs.empty()) continue;
    EXPECT_TRUE(std::filesystem::is_directory(logs)) << logs;
    EXPECT_FALSE(std::filesystem::is_empty(logs)) << logs;
    // Of the temporary folder only the log stays: no lock, no machine copy.
    const std::filesystem::path folder = logs.parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename(), "logs") << entry.path();
  }
}

// The child of parent named name, 0 when there is none.
pid_t childNamed(pid_t parent, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = bxtest::read_file(entry.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) return std::stoi(stat);
  }
  return 0;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Ctrl-C or SIGTERM to bxrun alone, while the card runs the program or
// while it still comes up: bxrun disarms the machine, ends the simulated
// card and removes its temporary folder, prints the summary of an
// interrupted run and exits as the signal asks. A card left behind would go
// on moving on its own.
TEST(BxrunOnCard, AStopSignalLeavesNoCardAndNoFolderBehind) {
  const struct Case {
    int signal;
    const char* name;
    int status;
    bool armed;  // sent once the machine is armed, else once the card runs
  } cases[] = {
      {SIGINT, "SIGINT", 130, true}, {SIGTERM, "SIGTERM", 143, true}, {SIGTERM, "SIGTERM", 143, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.armed ? " once armed" : " while the card comes up"));
    bxtest::TempDir dir;
    const auto program = dir.write("line.ngc", "G21 G90\nG1 X240 F1200\nM30\n");  // 12 s
    SpawnedRun run(dir, {"--simcard", program.string()});
    ASSERT_GT(run.pid(), 0);
    pid_t card = 0;
    ASSERT_TRUE(bxtest::eventually(
        [&] {
          card = childNamed(run.pid(), "bxsimcard");
          return card != 0 && (!c.armed || run.err().find("machine armed") != std::string::npos);
        },
        std::chrono::seconds(60)))
        << run.out() << run.err();
    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
    const int status = run.wait(std::chrono::seconds(60));
    const bool cardGone = bxtest::eventually([&] { return processGone(card); }, std::chrono::seconds(10));
    if (!cardGone) ::kill(card, SIGKILL);
    EXPECT_TRUE(cardGone) << "the simulated card (" << card << ") still runs";
    EXPECT_EQ(status, c.status) << run.out() << run.err();
    const std::string summary = summary_of(run.out());
    EXPECT_NE(summary.find("result           interrupted"), std::string::npos) << summary;
    EXPECT_NE(summary.find(std::string("error            interrupted by ") + c.name +
                           ": bxrun disarmed the machine and ended the simulated card"),
              std::string::npos)
        << summary;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().filename().string().rfind("bxrun-simcard-", 0), std::string::npos)
          << entry.path() << " is left behind";
    }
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
