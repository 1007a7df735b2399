// bxrun as the host of a machine's PLC script: the plc.lua beside the
// machine file runs beside the program in both modes (in simulated time a
// scan each period of machine time), its scans and failures are in the
// summary, and a stop signal ends it before the machine.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bxrun_run.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace bxrun_plc {

using bxrun_run::notices;
using bxrun_run::run_bxrun;
using bxrun_run::RunResult;
using bxrun_run::SpawnedRun;
using bxrun_run::summary_lines;
using bxrun_run::summary_number;
using bxrun_run::summary_of;
using bxrun_run::without_late_scans;

const std::string kExamples = BX_EXAMPLES_DIR;

// A copy of the example machine in dir/mill with plc beside it (the
// example's PLC when plc is empty); the machine file's path.
std::filesystem::path example_machine_with(const bxtest::TempDir& dir, const std::string& plc = "") {
  std::filesystem::create_directories(dir.path() / "mill");
  dir.write("mill/plc.lua", plc.empty() ? bxtest::read_file(kExamples + "/plc.lua") : plc);
  return dir.write("mill/machine.json", bxtest::read_file(kExamples + "/machine.json"));
}

// The number of scans on the summary's plc line, -1 without one.
double plc_scans(const std::string& out) {
  const std::string line = summary_lines(out, "plc ");
  const size_t at = line.find(" ms: ");
  return at == std::string::npos ? -1.0 : std::atof(line.c_str() + at + 5);
}

// The example's PLC beside a copy of the example machine: in simulated time
// it scans at the start and every 20 ms of machine time after, each scan
// adding its period to shop/OnlineSeconds, so the register ends at the
// scans' time whatever the computer; on the simulated card it scans in real
// time while the card is online.
TEST(BxrunPlc, TheExamplePlcRunsBesideACopyOfTheExampleMachine) {
  bxtest::TempDir dir;
  const auto config = example_machine_with(dir);
  const auto script = config.parent_path() / "plc.lua";
  const auto program = dir.write("line.ngc", "G21 G90\nG1 X20 F1200\nM30\n");
  const std::string args = "--config " + config.string() + " " + program.string();

  const RunResult simulated = run_bxrun(dir, args);
  ASSERT_EQ(simulated.status, 0) << simulated.out << simulated.err;
  const long cycles = std::lround(summary_number(simulated.out, "machine time") * 1000.0);
  ASSERT_GT(cycles, 1000) << simulated.out;
  const long scans = cycles / 20 + 1;
  EXPECT_EQ(without_late_scans(summary_lines(simulated.out, "plc ")),
            "plc              " + script.string() + ", a scan every 20 ms: " + std::to_string(scans) +
                " scans, 0 failed\n")
      << simulated.out;
  EXPECT_NEAR(summary_number(simulated.out, "register         shop/OnlineSeconds ="), 0.02 * scans, 1e-6)
      << simulated.out;
  EXPECT_EQ(notices(simulated.out), "") << simulated.out;
#ifdef BX_HAVE_SIMCARD
  const RunResult card =
      run_bxrun(dir, "--simcard " + args, "ProgramData=" + dir.path().string() + " timeout 120 ");
  ASSERT_EQ(card.status, 0) << card.out << card.err;
  EXPECT_GT(plc_scans(card.out), 10) << card.out;
  EXPECT_NE(summary_lines(card.out, "plc ").find(" late, 0 failed\n"), std::string::npos) << card.out;
  EXPECT_GT(summary_number(card.out, "register         shop/OnlineSeconds ="), 0.2) << card.out;
  EXPECT_EQ(notices(card.out), "") << card.out;
#endif
}

// A PLC that fails is a notice naming the script and the failure, with its
// line in the script (Lua shortens a long path in front of that); the
// program runs to its end all the same.
TEST(BxrunPlc, APlcThatFailsIsNamed) {
  const struct Case {
    const char* name;
    const char* script;
    const char* plc;     // on the summary's plc line
    const char* notice;  // after "the PLC script <path> "
    const char* failure;
  } cases[] = {
      {"one scan fails",
       "n = 0\nfunction PLC_Script_Scan()\n  n = n + 1\n  if n == 5 then error('jammed') end\nend\n",
       ", a scan every 20 ms: 51 scans, 1 failed\n",
       "failed 1 of its 51 scans; the last failure: ", "/mill/plc.lua:4: jammed"},
      {"every scan fails", "function PLC_Script_Scan()\n  bx.io_set_pin('pendant/Valve', true)\nend\n",
       ", a scan every 20 ms: 10 scans, 10 failed; it stopped itself (see the notice)\n",
       "failed 10 of its 10 scans and stopped itself; the last failure: ",
       "/mill/plc.lua:2: no I/O pin 'Valve' on device 'pendant'"},
      {"PLC_Script_Init fails",
       "function PLC_Script_Init()\n  error('no valve')\nend\nfunction PLC_Script_Scan() end\n",
       " did not run (see the notice)\n",
       "did not start: PLC_Script_Init() failed: ", "/mill/plc.lua:2: no valve - the program ran without it"},
      {"no scan function", "function PLC_Script_Init() end\n", " did not run (see the notice)\n",
       "was not loaded: ",
       "/mill/plc.lua defines no PLC_Script_Scan() function - the program ran without it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bxtest::TempDir dir;
    const auto config = example_machine_with(dir, c.script);
    const std::string path = (config.parent_path() / "plc.lua").string();
    // 1 s of machine time: 51 scans.
    const auto program = dir.write("line.ngc", "G21 G90\nG1 X10 F600\nM30\n");
    const RunResult r = run_bxrun(dir, "--config " + config.string() + " " + program.string());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("result           ran to its end"), std::string::npos) << r.out;
    EXPECT_EQ(without_late_scans(summary_lines(r.out, "plc ")), "plc              " + path + c.plc) << r.out;
    const std::string said = notices(r.out);
    EXPECT_EQ(said.rfind("notice           the PLC script " + path + " " + c.notice, 0), 0u) << said;
    const std::string failure = std::string(c.failure) + "\n";
    EXPECT_TRUE(said.size() > failure.size() &&
                said.compare(said.size() - failure.size(), failure.size(), failure) == 0)
        << said;
  }
}

// Ctrl-C (or SIGTERM) while the program and the PLC run: bxrun ends the
// program, stops and unloads the PLC, then shuts the machine down, prints
// the summary of an interrupted run with the PLC's scans (a scan the stop
// cut short is no failure) and exits as the signal asks; on the card it
// also ends the card.
TEST(BxrunPlc, AStopSignalEndsThePlcBeforeTheMachine) {
  const struct Case {
    const char* mode;
    int signal;
    int status;
    const char* said;
  } cases[] = {
      {"", SIGINT, 130, "error            interrupted by SIGINT: bxrun stopped the machine\n"},
#ifdef BX_HAVE_SIMCARD
      {"--simcard", SIGTERM, 143,
       "error            interrupted by SIGTERM: bxrun disarmed the machine and ended the simulated card\n"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.mode != '\0' ? c.mode : "simulated time");
    bxtest::TempDir dir;
    // Says so once it has scanned a while, and keeps a scan busy.
    const auto config = example_machine_with(dir,
                                             "n = 0\n"
                                             "function PLC_Script_Scan()\n"
                                             "  n = n + 1\n"
                                             "  if n == 20 then bx.print_err('plc scanning') end\n"
                                             "  for i = 1, 20000 do n = n + 0 end\n"
                                             "end\n");
    // Minutes of machine time in either mode.
    const auto program =
        dir.write("long.ngc",
                  "G21 G90\n#1 = 0\no1 while [#1 LT 100000]\n  G1 X[#1 MOD 100] Y[[#1 MOD 7] * 3] "
                  "F3000\n  #1 = [#1 + 1]\no1 endwhile\nM30\n");
    std::vector<std::string> args{"--config", config.string(), program.string()};
    if (*c.mode != '\0') args.insert(args.begin(), c.mode);
    SpawnedRun run(dir, args);
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(bxtest::eventually([&] { return run.err().find("plc scanning") != std::string::npos; },
                                   std::chrono::seconds(90)))
        << run.out() << run.err();
    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
    const int status = run.wait(std::chrono::seconds(60));
    EXPECT_EQ(status, c.status) << run.out() << run.err();
    const std::string summary = summary_of(run.out());
    EXPECT_NE(summary.find("result           interrupted\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find(c.said), std::string::npos) << summary;
    EXPECT_GE(plc_scans(summary), 20) << summary;
    EXPECT_NE(summary_lines(summary, "plc ").find(" late, 0 failed\n"), std::string::npos) << summary;
    EXPECT_EQ(notices(summary), "") << summary;
    EXPECT_EQ(run.err().find("PLC_Script_Scan() failed"), std::string::npos) << run.err();
  }
}

}  // namespace bxrun_plc
