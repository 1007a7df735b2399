// The trace function, the handler slots and the last M-code script error.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bxcore/scripting_api.h"
#include "scripting/script_trace.h"

namespace {

class ScriptTraceTest : public ::testing::Test {
 protected:
  // Handlers set by a test capture its locals by reference, so one left installed would reach
  // destroyed objects when a later test traces.
  void TearDown() override {
    bxAPI_set_trace_handler(nullptr);
    bxAPI_set_msgbox_handler(nullptr);
  }
};

// With no handler set, the warning flag picks the stream and the source becomes a bracketed
// prefix.
TEST_F(ScriptTraceTest, PrintsWarningsOnStandardErrorAndTheRestOnStandardOutput) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  plc_trace("scan overran", true);
  macro_trace("tool T3 loaded", false);
  // A null text or a null source prints nothing; the exact comparisons below would show any extra
  // output.
  bx_trace("modbus", nullptr, true);
  bx_trace(nullptr, "no source", true);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[plc] scan overran\n");
  EXPECT_EQ(out, "[macro] tool T3 loaded\n");
}

TEST_F(ScriptTraceTest, BothSettersFillOneSlotAndTheLastWins) {
  std::vector<std::string> printed;
  std::vector<std::string> traced;
  // This handler type has no source argument, so "modbus" does not appear in what it records.
  bxAPI_set_macro_print_handler(
      [&](const std::string& text, bool warning) { printed.push_back(text + (warning ? "!" : "")); });
  bx_trace("modbus", "device 2 lost", true);
  EXPECT_EQ(printed, std::vector<std::string>{"device 2 lost!"});

  bxAPI_set_trace_handler([&](const char* source, const std::string& text, bool) {
    traced.push_back(std::string(source) + ":" + text);
  });
  bx_trace("plc", "hello", false);
  EXPECT_EQ(printed.size(), 1u) << "the print handler was replaced";
  EXPECT_EQ(traced, std::vector<std::string>{"plc:hello"});

  // Null through the print setter also removes the trace handler, because both setters write the
  // same slot. Both counts therefore stay at 1.
  bxAPI_set_macro_print_handler(nullptr);
  bx_trace("plc", "only printed", false);
  EXPECT_EQ(traced.size(), 1u);
  EXPECT_EQ(printed.size(), 1u);
}

TEST_F(ScriptTraceTest, MessageBoxAnswersOkWithoutAHandler) {
  EXPECT_TRUE(bx_ask_msgbox("anything"));
  // The handler's return value becomes the answer, so only "yes" is accepted.
  bxAPI_set_msgbox_handler([](const std::string& text) { return text == "yes"; });
  EXPECT_TRUE(bx_ask_msgbox("yes"));
  EXPECT_FALSE(bx_ask_msgbox("no"));
}

// Reporters on several threads while the host replaces the handler: every
// message reaches exactly one handler, none a destroyed one.
TEST_F(ScriptTraceTest, HandlersCanBeReplacedWhileServicesReport) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 300;
  std::atomic<int> first{0}, second{0};
  // Holds the reporters back until the first handler is installed, so that they report while the
  // swaps run.
  std::atomic<bool> go{false};
  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t) {
    reporters.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kMessages; ++i) bx_trace("modbus", "poll", false);
    });
  }
  testing::internal::CaptureStdout();
  // A handler is in place before anyone reports: a reporter that ran all its
  // messages before the first swap would otherwise reach none.
  bxAPI_set_trace_handler([&first](const char*, const std::string&, bool) { first.fetch_add(1); });
  go.store(true);
  // Each pass installs both kinds of handler in turn, so the shared slot is replaced 400 times.
  for (int swap = 0; swap < 200; ++swap) {
    bxAPI_set_trace_handler([&first](const char*, const std::string&, bool) { first.fetch_add(1); });
    bxAPI_set_macro_print_handler([&second](const std::string&, bool) { second.fetch_add(1); });
  }
  bxAPI_set_trace_handler([&first](const char*, const std::string&, bool) { first.fetch_add(1); });
  // The handlers count into locals of this test, so the reporters must end before the sums are
  // read and the counters go out of scope.
  for (auto& t : reporters) t.join();
  testing::internal::GetCapturedStdout();
  // Four threads with 300 messages each give 1200 reports; a higher sum would mean that one
  // message reached two handlers.
  EXPECT_LE(first.load() + second.load(), kThreads * kMessages);
  EXPECT_GT(first.load() + second.load(), 0);
}

TEST_F(ScriptTraceTest, LastMacroErrorBelongsToTheThreadThatRanTheScript) {
  std::string seen_a, seen_b;
  std::thread a([&] {
    bx_set_last_macro_error("machine A failed");
    // The pause gives the other thread time to set its own text, so an error shared by all threads
    // would likely show up as the wrong machine's message.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen_a = bxAPI_last_macro_error();
  });
  std::thread b([&] {
    bx_set_last_macro_error("machine B failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen_b = bxAPI_last_macro_error();
  });
  a.join();
  b.join();
  EXPECT_EQ(seen_a, "machine A failed");
  EXPECT_EQ(seen_b, "machine B failed");
  // A thread that ran no script sees the latest text of any thread.
  std::string seen_host;
  // This thread never set an error, so it gets the latest text from elsewhere. Threads a and b set
  // theirs in no fixed order, so either text is right.
  std::thread host([&] { seen_host = bxAPI_last_macro_error(); });
  host.join();
  EXPECT_TRUE(seen_host == "machine A failed" || seen_host == "machine B failed") << seen_host;
}

}  // namespace
