// Subprogram files called with M98 are kept parsed for the rest of the run:
// every call runs them as a fresh read would, and a file changed or removed
// between two calls is read again.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "interp/interp.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Trace = std::vector<double>;

// Runs a hook when an output is switched, so a test can change a file
// between two calls of one run.
class HookSink : public bxtest::RecordingSink {
 public:
  void set_output(int output, bool on) override {
    RecordingSink::set_output(output, on);
    if (hook) hook(output);
  }
  std::function<void(int)> hook;
};

class CalledFiles : public ::testing::Test {
 protected:
  BxResult<void> run(const std::string& text) {
    return interp_.run_file(dir_.write("main.ngc", text).string());
  }
  // A file dated an hour back, whose stamp shows any later write.
  fs::path write_settled(const std::string& name, const std::string& text) {
    const fs::path path = dir_.write(name, text);
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
    return path;
  }
  Trace trace() const {
    Trace out;
    for (const auto& c : sink_.calls_of("set_output")) out.push_back(c.numbers[0]);
    return out;
  }

  bxtest::TempDir dir_;
  HookSink sink_;
  BxInterp interp_{BxInterpConfig(), &sink_};
};

TEST_F(CalledFiles, AKeptFileRunsItsOwnFlowOnEveryCallAndTheCallersComesBack) {
  write_settled("o5.ngc", "M64 P[10+#<_n>]\nGOTO 20\nM64 P99\nN20 #<_n>=[#<_n>+1]\nM99\n");
  const auto r = run("#<_n>=0\no1 while [#<_n> LT 3]\nM98 P5\no1 endwhile\nGOTO 40\nM64 P98\nN40 M64 P1\n");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(trace(), (Trace{10, 11, 12, 1}));
}

TEST_F(CalledFiles, AFileThatCallsItselfRunsEachLevelInFull) {
  write_settled("o8.ngc",
                "#<_d>=[#<_d>+1]\nM64 P#<_d>\no1 if [#<_d> LT 3]\nM98 P8\no1 endif\nM64 P[20+#<_d>]\n"
                "#<_d>=[#<_d>-1]\nM99\n");
  const auto r = run("#<_d>=0\nM98 P8\nM98 P8\n");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(trace(), (Trace{1, 2, 3, 23, 22, 21, 1, 2, 3, 23, 22, 21}));
}

TEST_F(CalledFiles, AFileChangedBetweenTwoCallsIsReadAgain) {
  struct Case {
    const char* name;
    bool settled;       // dated back before the first call
    const char* again;  // the text written between the calls
    Trace trace;
  };
  const Case cases[] = {
      {"same size, just written", false, "M64 P6\n", {5, 1, 6}},
      {"same size, written long before", true, "M64 P6\n", {5, 1, 6}},
      {"longer", true, "M64 P66\n", {5, 1, 66}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.clear();
    if (c.settled) {
      write_settled("o5.ngc", "M64 P5\n");
    } else {
      dir_.write("o5.ngc", "M64 P5\n");
    }
    sink_.hook = [&](int output) {
      if (output == 1) dir_.write("o5.ngc", c.again);
    };
    const auto r = run("M98 P5\nM64 P1\nM98 P5\n");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(trace(), c.trace);
  }
}

TEST_F(CalledFiles, AFileRemovedBetweenTwoCallsIsMissing) {
  const fs::path sub = write_settled("o5.ngc", "M64 P5\n");
  sink_.hook = [&](int output) {
    if (output == 1) fs::remove(sub);
  };
  const auto r = run("M98 P5\nM64 P1\nM98 P5\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "M98: sub file not found for P5");
  EXPECT_EQ(r.error().line, 3);
  EXPECT_EQ(trace(), (Trace{5, 1}));
}

}  // namespace
