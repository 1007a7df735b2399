// No SDK call waits on what a macro waits for. A macro sits in a command that
// sleeps for 15 s, or reads a FIFO nobody writes: the E-Stop and then each
// other call, and stop, disable and close on their own, return long before
// the command would have ended; the command is ended with its process group;
// afterwards reset and enable run a short program to its end. And an E-Stop
// racing an MDI line that runs a macro of moves never leaves a call waiting.
// Each call runs on a thread and is waited for with a deadline.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "sdk/peer/card_machine.h"
#include "support/fifo.h"
#include "support/process_gone.h"
#include "support/returns_within.h"

namespace sdktest {
namespace {

using Clock = std::chrono::steady_clock;

// A 15 s wait told from a prompt return, with room for sanitizers on a busy
// machine.
constexpr double kPromptMs = 5000.0;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The call's time, or a failure when it did not return within 20 s (rescue
// then frees it).
double timed(const std::string& what, const std::function<void()>& call,
             const std::function<void()>& rescue = {}) {
  const auto start = Clock::now();
  EXPECT_TRUE(bxtest::returns_within(20, call, rescue)) << what << " never returned";
  const double ms = ms_since(start);
  std::printf("%s returned after %.1f ms\n", what.c_str(), ms);
  return ms;
}

int read_pid(const std::filesystem::path& path) {
  std::ifstream in(path);
  int pid = 0;
  in >> pid;
  return pid;
}

class SdkScriptWaitsOnCard : public CardMachineTest {
 protected:
  void open_idle() {
    open();
    ASSERT_TRUE(
        wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE && s.connected == 1; }));
  }
  // After whatever the call left: reset, enable, and a short program runs to
  // its end.
  void short_program_runs() {
    ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE; }))
        << "state " << state();
    ASSERT_EQ(bx_sdk_reset(m_), 0) << machine_error(m_);
    if (status().enabled == 0) enable_and_arm();
    const double x = status().machine_pos[0];
    const std::string path = program("short.nc", "G91 G0 X1\nM30\n");
    int run = 0;
    ASSERT_EQ(bx_sdk_run_file(m_, path.c_str(), &run), 0) << machine_error(m_);
    EXPECT_TRUE(wait_status([&](const BxSdkStatus& s) {
      return s.state == BX_SDK_STATE_IDLE && s.machine_pos[0] > x + 0.999;
    })) << "the program never ran to its end; messages: "
        << ::testing::PrintToString(events_.messages());
  }
};

struct Wait {
  const char* what;
  bool fifo;  // else a command
};

struct Call {
  const char* what;
  bool estop_first;
  bool closes;
  std::function<int(BxSdkMachine*, const std::string& program)> call;
};

const Call kCalls[] = {
    {"bx_sdk_get_status after an E-Stop", true, false,
     [](BxSdkMachine* m, const std::string&) {
       BxSdkStatus s{};
       s.size = sizeof s;
       return bx_sdk_get_status(m, &s);
     }},
    {"bx_sdk_enable after an E-Stop", true, false,
     [](BxSdkMachine* m, const std::string&) { return bx_sdk_enable(m, 1); }},
    {"bx_sdk_run_file after an E-Stop", true, false,
     [](BxSdkMachine* m, const std::string& program) {
       int run = 0;
       return bx_sdk_run_file(m, program.c_str(), &run);
     }},
    {"bx_sdk_mdi after an E-Stop", true, false,
     [](BxSdkMachine* m, const std::string&) { return bx_sdk_mdi(m, "G91 G0 X1"); }},
    {"bx_sdk_jog_step after an E-Stop", true, false,
     [](BxSdkMachine* m, const std::string&) { return bx_sdk_jog_step(m, 0, 1.0, 50.0); }},
    {"bx_sdk_close after an E-Stop", true, true,
     [](BxSdkMachine* m, const std::string&) {
       bx_sdk_close(m);
       return 0;
     }},
    {"bx_sdk_stop", false, false, [](BxSdkMachine* m, const std::string&) { return bx_sdk_stop(m); }},
    {"bx_sdk_enable(0)", false, false,
     [](BxSdkMachine* m, const std::string&) { return bx_sdk_enable(m, 0); }},
    {"bx_sdk_close", false, true,
     [](BxSdkMachine* m, const std::string&) {
       bx_sdk_close(m);
       return 0;
     }},
};

TEST_F(SdkScriptWaitsOnCard, NoCallWaitsOnACommandOrAFifoAMacroWaitsFor) {
  start_card();
  const auto fifo = dir_.path() / "nobody_writes";
  ASSERT_TRUE(bxtest::make_fifo(fifo));
  const auto inside = dir_.path() / "inside";
  const auto pid_file = dir_.path() / "command.pid";
  write_text(dir_.path() / "Macros" / "m160.lua", "function m160()\n  os.execute([[echo $$ > '" +
                                                      pid_file.string() + "'; touch '" + inside.string() +
                                                      "'; exec sleep 15]])\nend\n");
  write_text(dir_.path() / "Macros" / "m161.lua",
             "function m161()\n  got = io.open([[" + fifo.string() + "]]):read('a')\nend\n");
  const std::string other_program = program("other.nc", "G91 G0 X1\nM30\n");
  ASSERT_NO_FATAL_FAILURE(open_idle());

  for (const Wait wait : {Wait{"a 15 s command", false}, Wait{"a read of a FIFO nobody writes", true}}) {
    for (const Call& c : kCalls) {
      SCOPED_TRACE(std::string(c.what) + " while the macro waits in " + wait.what);
      std::filesystem::remove(inside);
      std::filesystem::remove(pid_file);
      if (status().enabled == 0) enable_and_arm();
      ASSERT_EQ(bx_sdk_mdi(m_, wait.fifo ? "M161" : "M160"), 0) << machine_error(m_);
      // Inside the wait: the FIFO is open for reading (the writer held open
      // never writes), or the command has started its sleep.
      bxtest::FifoWriter writer;
      int pid = 0;
      if (wait.fifo) {
        ASSERT_TRUE(writer.open_when_read(fifo, 60)) << "the macro never opened the FIFO";
      } else {
        ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(inside); })) << "the command never started";
        pid = read_pid(pid_file);
        ASSERT_GT(pid, 0);
      }
      const auto free_the_macro = [&] {
        writer.close();
        if (pid > 0) ::kill(pid, SIGKILL);
      };
      drain_messages(m_);
      BxSdkMachine* const m = m_;
      if (c.estop_first) {
        EXPECT_LT(timed(
                      "bx_sdk_estop", [m] { EXPECT_EQ(bx_sdk_estop(m), 0); }, free_the_macro),
                  kPromptMs);
      }
      int rc = 0;
      EXPECT_LT(timed(
                    c.what, [&] { rc = c.call(m, other_program); }, free_the_macro),
                kPromptMs);
      if (c.closes) {
        m_ = nullptr;
        ASSERT_NO_FATAL_FAILURE(open_idle());
      } else {
        (void)rc;  // refused or done: only its time counts
        if (!c.estop_first) {
          EXPECT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state != BX_SDK_STATE_RUNNING; }));
        }
      }
      if (pid > 0) {
        EXPECT_TRUE(wait_for([&] { return bxtest::process_gone(pid); })) << "the command was left running";
      }
      if (c.estop_first && !c.closes) {
        const auto queued = drain_messages(m_);
        for (const Message& message : queued) {
          EXPECT_EQ(message.text.find("did not arm"), std::string::npos)
              << "the E-Stop was put down to the controller: " << message.text;
        }
      }
      writer.close();
      ASSERT_NO_FATAL_FAILURE(short_program_runs());
    }
  }
}

// An E-Stop given a few hundred microseconds after an MDI line that runs a
// macro of moves, round after round: every call returns, and the machine
// comes to rest disabled.
// A suite of its own: its rounds take minutes, beside the other suites.
using SdkEStopRaceOnCard = SdkScriptWaitsOnCard;

TEST_F(SdkEStopRaceOnCard, AnEStopRacingAMacroOfMovesLeavesNoCallWaiting) {
#if defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 60;
#else
  constexpr int kRounds = 300;
#endif
  start_card();
  write_text(dir_.path() / "Macros" / "m162.lua",
             "function m162()\n  for i = 1, 40 do\n    bx.exec_line('G91 G1 X0.5 F3000')\n    "
             "bx.exec_line('G91 G1 X-0.5 F3000')\n  end\nend\n");
  ASSERT_NO_FATAL_FAILURE(open_idle());
  std::mt19937 random(98);
  std::uniform_int_distribution<int> delay_us(0, 600);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(enable_and_arm());
    BxSdkMachine* const m = m_;
    const auto delay = std::chrono::microseconds(delay_us(random));
    std::atomic<bool> mdi_sent{false};
    std::thread mdi([&] {
      EXPECT_EQ(bx_sdk_mdi(m, "M162"), 0) << machine_error(m);
      mdi_sent.store(true);
    });
    const bool estop_returned = bxtest::returns_within(20, [&] {
      while (!mdi_sent.load()) std::this_thread::yield();
      std::this_thread::sleep_for(delay);  // the race's offset, not a proof
      EXPECT_EQ(bx_sdk_estop(m), 0);
    });
    mdi.join();
    ASSERT_TRUE(estop_returned) << "bx_sdk_estop never returned";
    BxSdkStatus s{};
    s.size = sizeof s;
    ASSERT_TRUE(bxtest::returns_within(20, [&] { EXPECT_EQ(bx_sdk_get_status(m, &s), 0); }))
        << "bx_sdk_get_status never returned";
    ASSERT_TRUE(bxtest::returns_within(20, [&] { (void)bx_sdk_enable(m, 0); }))
        << "bx_sdk_enable(0) never returned";
    ASSERT_TRUE(wait_status([](const BxSdkStatus& st) {
      return st.enabled == 0 && st.state != BX_SDK_STATE_RUNNING;
    })) << "the machine never came to rest; state "
        << state();
  }
  ASSERT_NO_FATAL_FAILURE(short_program_runs());
}

}  // namespace
}  // namespace sdktest
