// bx_sdk_stop, bx_sdk_estop and bx_sdk_close return through the SDK and the
// card driver whatever Lua a macro runs, a finalizer or a message handler
// included, and the machine runs an MDI line afterwards; the E-Stop does not
// even wait for a macro's long library call. Each call is timed (printed) and
// waited for on a thread: one that never returns fails the test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "sdk/machine.h"
#include "sdk/peer/card_machine.h"
#include "support/fifo.h"
#include "support/returns_within.h"

namespace sdktest {
namespace {

class SdkScriptsOnCard : public CardMachineTest {
 protected:
  void open_idle() {
    open();
    ASSERT_TRUE(
        wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE && s.connected == 1; }));
  }
  // A short MDI line moves X.
  void mdi_line_runs() {
    ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE; }));
    const double x = status().machine_pos[0];
    ASSERT_EQ(bx_sdk_mdi(m_, "G91 G0 X1"), 0) << machine_error(m_);
    EXPECT_TRUE(wait_status([&](const BxSdkStatus& s) {
      return s.state == BX_SDK_STATE_IDLE && s.machine_pos[0] > x + 0.999;
    })) << "the MDI line never ran; messages: "
        << ::testing::PrintToString(events_.messages());
  }
};

bool returns_soon(const std::string& what, const std::function<void()>& call,
                  const std::function<void()>& rescue = {}) {
  const auto start = std::chrono::steady_clock::now();
  const bool returned = bxtest::returns_within(20, call, rescue);
  std::printf("%s %s after %.1f ms\n", what.c_str(), returned ? "returned" : "was freed",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  return returned;
}

double reg(BxSdkMachine* m, const char* path) {
  return bxAPI_io_read(bxAPI_io_find_point_path(bxAPI_tp_io(m->planner), path, nullptr));
}

struct Escape {
  const char* what;
  std::string code;
};

const Escape kEscapes[] = {
    {"a message handler that loops once the stop ends its call",
     "xpcall(function() while true do end end, function() while true do end end)"},
    {"a finalizer that loops",
     "setmetatable({}, {__gc = function() while true do end end})\ncollectgarbage()"},
};

TEST_F(SdkScriptsOnCard, StopEStopAndCloseReturnWhateverAMacroRuns) {
  start_card();
  for (const Escape& escape : kEscapes) {
    write_text(dir_.path() / "Macros" / "m150.lua",
               "function m150()\n  bx.reg_set(bx.reg_create('test/Started'), 1)\n  " + escape.code +
                   "\n  while true do end\nend\n");
    ASSERT_NO_FATAL_FAILURE(open_idle());
    for (const char* call : {"bx_sdk_estop", "bx_sdk_stop", "bx_sdk_close"}) {
      SCOPED_TRACE(std::string(call) + " while the macro runs " + escape.what);
      enable_and_arm();
      bxAPI_io_write(bxAPI_io_find_point_path(bxAPI_tp_io(m_->planner), "test/Started", nullptr), 0);
      ASSERT_EQ(bx_sdk_mdi(m_, "M150"), 0) << machine_error(m_);
      ASSERT_TRUE(wait_for([&] { return reg(m_, "test/Started") == 1; }));
      BxSdkMachine* const m = m_;
      if (call == std::string("bx_sdk_stop")) {
        ASSERT_TRUE(returns_soon(call, [m] { EXPECT_EQ(bx_sdk_stop(m), 0); }));
      } else if (call == std::string("bx_sdk_estop")) {
        ASSERT_TRUE(returns_soon(call, [m] { EXPECT_EQ(bx_sdk_estop(m), 0); }));
        EXPECT_TRUE(
            card_->wait_until([](const bx::simcard::CardCore& c) { return !c.state().drive_on; }, 10000))
            << "the card stayed armed";
        enable_and_arm();
      } else {
        m_ = nullptr;
        ASSERT_TRUE(returns_soon(call, [m] { bx_sdk_close(m); }));
        ASSERT_NO_FATAL_FAILURE(open_idle());
        enable_and_arm();
      }
      mdi_line_runs();
    }
    bx_sdk_close(m_);
    m_ = nullptr;
  }
}

// A macro sits in one library call that no stop can cut short (a read of a
// pipe the test holds): the E-Stop switches the drives off and returns
// without waiting for it; the rest of the E-Stop follows once the call has
// returned.
TEST_F(SdkScriptsOnCard, AnEStopDoesNotWaitForAMacrosLongLibraryCall) {
  start_card();
  const auto fifo = dir_.path() / "slow";
  ASSERT_TRUE(bxtest::make_fifo(fifo));
  write_text(dir_.path() / "Macros" / "m151.lua",
             "function m151()\n  got = io.open([[" + fifo.string() + "]]):read('a')\nend\n");
  ASSERT_NO_FATAL_FAILURE(open_idle());
  enable_and_arm();
  ASSERT_EQ(bx_sdk_mdi(m_, "M151"), 0) << machine_error(m_);
  bxtest::FifoWriter writer;
  ASSERT_TRUE(writer.open_when_read(fifo, 60)) << "the macro reads the pipe";

  BxSdkMachine* const m = m_;
  int rc = -1;
  EXPECT_TRUE(returns_soon(
      "bx_sdk_estop", [&] { rc = bx_sdk_estop(m); }, [&] { writer.close(); }));
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(card_->wait_until([](const bx::simcard::CardCore& c) { return !c.state().drive_on; }, 10000))
      << "the card stayed armed";
  writer.close();
  EXPECT_TRUE(wait_status([](const BxSdkStatus& s) {
    return s.enabled == 0 && s.state == BX_SDK_STATE_IDLE;
  })) << "the E-Stop was never finished";
  EXPECT_TRUE(events_.wait_message("E-Stop: motion stopped and drives switched off."));

  enable_and_arm();
  mdi_line_runs();
}

}  // namespace
}  // namespace sdktest
