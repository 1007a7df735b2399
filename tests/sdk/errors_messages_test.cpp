// Result texts, last-error sentences, the message queue, and the core hooks
// that route macro texts and message boxes to the machine that ran them.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "sdk/machine.h"
#include "sdk/sdk_fixture.h"

using namespace sdktest;

namespace {

TEST(SdkErrors, StrerrorTable) {
  struct Case {
    int code;
    const char* text;
  };
  // The last three rows are codes with no text of their own: one just past the end of the table, a
  // positive one and one far off. They must give the same text as -6.
  const Case cases[] = {
      {0, "OK"},
      {-1, "bad argument"},
      {-2, "not possible in the current state"},
      {-3, "machine config file problem"},
      {-4, "motion driver could not be loaded"},
      {-5, "motion core error"},
      {-6, "unknown error"},
      {-7, "E-Stop is active"},
      {-8, "controller not connected"},
      {-9, "busy"},
      {-10, "file could not be read or written"},
      {-11, "G-code refused"},
      {-12, "not set up on this machine"},
      {-13, "controller fault"},
      {-14, "stopped"},
      {-15, "unknown error"},
      {1, "unknown error"},
      {-99, "unknown error"},
  };
  for (const Case& c : cases) EXPECT_STREQ(bx_sdk_strerror(c.code), c.text) << c.code;
}

// Every call that takes a machine, given none, fails with a sentence of its
// own on the calling thread: on a thread that never failed before, and on one
// whose last sentence is another call's.
TEST(SdkErrors, EveryCallOnANullMachineLeavesItsOwnSentence) {
  // The size fields are filled in and the other arguments are usable, so that the null handle is
  // the one thing left to refuse.
  BxSdkStatus status{};
  status.size = sizeof status;
  BxSdkAxisInfo axis{};
  axis.size = sizeof axis;
  BxSdkControllerInfo controller{};
  controller.size = sizeof controller;
  BxSdkCallbacks callbacks{};
  callbacks.size = sizeof callbacks;
  int run_id = 0, value = 0, level = 0;
  double number = 0;
  char text[64];
  const struct Case {
    const char* function;
    std::function<int()> call;
  } cases[] = {
      {"bx_sdk_enable", [] { return bx_sdk_enable(nullptr, 1); }},
      {"bx_sdk_estop", [] { return bx_sdk_estop(nullptr); }},
      {"bx_sdk_feed_hold", [] { return bx_sdk_feed_hold(nullptr); }},
      {"bx_sdk_resume", [] { return bx_sdk_resume(nullptr); }},
      {"bx_sdk_stop", [] { return bx_sdk_stop(nullptr); }},
      {"bx_sdk_reset", [] { return bx_sdk_reset(nullptr); }},
      {"bx_sdk_home", [] { return bx_sdk_home(nullptr, BX_SDK_AXIS_ALL); }},
      {"bx_sdk_run_file", [&] { return bx_sdk_run_file(nullptr, "part.ngc", &run_id); }},
      {"bx_sdk_stream_begin", [&] { return bx_sdk_stream_begin(nullptr, &run_id); }},
      {"bx_sdk_send", [] { return bx_sdk_send(nullptr, "G0 X1"); }},
      {"bx_sdk_stream_end", [] { return bx_sdk_stream_end(nullptr); }},
      {"bx_sdk_jog_start", [] { return bx_sdk_jog_start(nullptr, 0, 1, 50); }},
      {"bx_sdk_jog_step", [] { return bx_sdk_jog_step(nullptr, 0, 1.0, 50); }},
      {"bx_sdk_jog_stop", [] { return bx_sdk_jog_stop(nullptr); }},
      {"bx_sdk_mdi", [] { return bx_sdk_mdi(nullptr, "G0 X1"); }},
      {"bx_sdk_set_work_zero", [] { return bx_sdk_set_work_zero(nullptr, 1); }},
      {"bx_sdk_set_output", [] { return bx_sdk_set_output(nullptr, "Coolant Flood", 1); }},
      {"bx_sdk_get_input", [&] { return bx_sdk_get_input(nullptr, "Probe", &value); }},
      {"bx_sdk_get_param", [&] { return bx_sdk_get_param(nullptr, 5220, &number); }},
      {"bx_sdk_set_feed_override", [] { return bx_sdk_set_feed_override(nullptr, 100); }},
      {"bx_sdk_set_rapid_override", [] { return bx_sdk_set_rapid_override(nullptr, 100); }},
      {"bx_sdk_set_power_override", [] { return bx_sdk_set_power_override(nullptr, 100); }},
      {"bx_sdk_get_status", [&] { return bx_sdk_get_status(nullptr, &status); }},
      {"bx_sdk_get_axis_info", [&] { return bx_sdk_get_axis_info(nullptr, 0, &axis); }},
      {"bx_sdk_get_controller_info", [&] { return bx_sdk_get_controller_info(nullptr, &controller); }},
      {"bx_sdk_set_callbacks", [&] { return bx_sdk_set_callbacks(nullptr, &callbacks, nullptr); }},
      {"bx_sdk_pop_message", [&] { return bx_sdk_pop_message(nullptr, &level, text, sizeof text); }},
  };
  // Each call is tried twice: where no sentence exists yet, and where a foreign one has to be
  // replaced.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    const std::string sentence =
        std::string(c.function) + ": the machine handle is NULL - pass the one bx_sdk_open gave.";
    // The join keeps the locals captured by reference alive while the call runs. SCOPED_TRACE
    // covers just the thread that set it, so a failure in here is identified by the function name
    // inside the expected sentence.
    std::thread([&] {
      EXPECT_EQ(c.call(), BX_SDK_E_ARG);
      EXPECT_EQ(thread_error(), sentence) << "on a fresh thread";
    }).join();
    // Plants a different sentence on this thread. The ASSERT proves it is in place, otherwise the
    // check after it would not show that anything was replaced.
    BxSdkMachine* none = nullptr;
    bx_sdk_open("", nullptr, &none);
    ASSERT_EQ(thread_error(), "bx_sdk_open: config_path and out are required.");
    EXPECT_EQ(c.call(), BX_SDK_E_ARG);
    EXPECT_EQ(thread_error(), sentence) << "after another call's sentence";
  }
}

// One machine on a config folder of its own for each test. TearDown runs before the members are
// destroyed, so the folder still exists while the machine closes.
class SdkMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = open_or_fail(folder_.config());
    ASSERT_NE(m_, nullptr);
  }
  void TearDown() override { bx_sdk_close(m_); }

  // Hands the line straight to the interpreter, past the checks of the public functions, which is
  // why these tests never enable the machine. The wait for idle matters: callers read the message
  // queue right after this returns. A failed ASSERT leaves this helper, not the test that called
  // it.
  void run_line(BxSdkMachine* m, const char* line) {
    bxAPI_submit_line(m->interp, line);
    bxAPI_interp_wait_idle(m->interp);
    ASSERT_FALSE(bxAPI_interp_has_error(m->interp)) << bxAPI_interp_last_error(m->interp).message;
  }

  MachineFolder folder_;
  BxSdkMachine* m_ = nullptr;
};

TEST_F(SdkMachine, LastErrorIsCopiedTruncatedWithItsFullLength) {
  const std::string sentence = "Thirty characters of sentence.";
  ASSERT_EQ(sentence.size(), 30u);
  {
    // The sentence is written into the machine directly to get a known length, under the mutex
    // that guards it.
    std::lock_guard<std::mutex> lock(m_->last_error_mutex);
    m_->last_error = sentence;
  }
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  // A size of 4 leaves room for three characters and the terminator. The 'x' at index 4 must
  // survive, which shows that nothing is written past the given size, while the result is still
  // the full 30.
  EXPECT_EQ(bx_sdk_last_error(m_, buf, 4), 30);
  EXPECT_STREQ(buf, "Thi");
  EXPECT_EQ(buf[4], 'x');
  EXPECT_EQ(bx_sdk_last_error(m_, nullptr, 0), 30);
  // With size 0 not even a terminator may be written, so the 'T' of the earlier copy is still
  // there. With size 1 the terminator is all that fits.
  EXPECT_EQ(bx_sdk_last_error(m_, buf, 0), 30);
  EXPECT_EQ(buf[0], 'T');
  EXPECT_EQ(bx_sdk_last_error(m_, buf, 1), 30);
  EXPECT_STREQ(buf, "");
}

TEST_F(SdkMachine, TheQueueKeepsTheNewest256) {
  // The macro's last text is number 300, so the newest 256 begin at 300 - 256 + 1 = 45. Seeing 45
  // first shows that the oldest were dropped, not the latest.
  run_line(m_, "M102");
  char buf[64];
  int level = -1;
  ASSERT_EQ(bx_sdk_pop_message(m_, &level, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "macro: 45");
  EXPECT_EQ(level, BX_SDK_MSG_INFO);
  // One message is already out, so 255 remain. The pop that ends the loop finds nothing and must
  // leave the buffer alone, because the check below still expects the text of the last message in
  // it.
  int left = 0;
  while (bx_sdk_pop_message(m_, nullptr, buf, 4) == 1) ++left;
  EXPECT_EQ(left, 255);
  EXPECT_STREQ(buf, "mac");  // "macro: 300", cut to fit
  EXPECT_EQ(bx_sdk_pop_message(nullptr, &level, buf, sizeof buf), BX_SDK_E_ARG);
}

TEST_F(SdkMachine, AMacroMessageBoxIsAnsweredAtOnceAndQueuedAsAWarning) {
  // Nobody is there to press a button, so the script can only go on if the box is answered for it.
  // The prompt is queued first, then the text the macro prints with the answer it got.
  run_line(m_, "M101 P3");
  const auto messages = drain_messages(m_);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].level, BX_SDK_MSG_WARNING);
  EXPECT_EQ(messages[0].text, "Macro prompt (answered OK): Insert part 3");
  EXPECT_EQ(messages[1].text, "macro: m101 answer true");
}

TEST_F(SdkMachine, MacroWarningsAreQueuedAsErrors) {
  // The script is written after the machine was opened, so the core has to find a macro that was
  // added since then.
  write_text(folder_.folder() / "Macros" / "m103.lua",
             "function m103() bx.print_err('spindle too slow') end\n");
  run_line(m_, "M103");
  const auto messages = drain_messages(m_);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, BX_SDK_MSG_ERROR);
  EXPECT_EQ(messages[0].text, "macro: spindle too slow");
}

TEST_F(SdkMachine, CoreTextsGoToTheMachineWhoseThreadMadeThem) {
  // Two machines in one process, from the same config. The line for the second runs between two
  // lines for the first, so a rule such as "the machine opened last" would put P3 in the wrong
  // queue.
  BxSdkMachine* other = open_or_fail(folder_.config());
  ASSERT_NE(other, nullptr);
  run_line(m_, "M100 P1");
  run_line(other, "M100 P2");
  run_line(m_, "M100 P3");
  auto mine = drain_messages(m_);
  auto theirs = drain_messages(other);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].text, "macro: m100 ran with P1");
  EXPECT_EQ(mine[1].text, "macro: m100 ran with P3");
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].text, "macro: m100 ran with P2");

  // A core thread of no machine, while no machine is busy: everybody hears it.
  BxTPConfig config;
  config.max_velocity = 100;
  config.max_accel = 1000;
  // This planner and interpreter are made in the core directly, without bx_sdk_open, so no machine
  // owns their thread. Both machines are idle by now, because run_line waited for each line.
  BxTP* tp = bxAPI_tp_create(config);
  BxInterp* interp = bxAPI_create(BxInterpConfig(), bx_tp_as_sink(tp)).value();
  bxAPI_init_lua_mcodes(interp, tp, (folder_.folder() / "Macros").c_str(), false);
  bxAPI_interp_start(interp, tp);
  bxAPI_submit_line(interp, "M100 P9");
  // The script waits for the motion to settle: step the planner as a driver would.
  ASSERT_TRUE(wait_for([&] {
    BxMotorOutput out;
    bx_tp_cycle_update(tp, &out);
    return !bxAPI_interp_busy(interp);
  }));
  // The interpreter feeds the planner's sink and was started with that planner, so it is stopped
  // and destroyed before the planner goes.
  bxAPI_interp_stop(interp);
  bxAPI_destroy(interp);
  bxAPI_tp_destroy(tp);
  // Both queues were emptied above, so the one message expected in each is the text of P9.
  mine = drain_messages(m_);
  theirs = drain_messages(other);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].text, "macro: m100 ran with P9");
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].text, "macro: m100 ran with P9");
  bx_sdk_close(other);
}

}  // namespace
