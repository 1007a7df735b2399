#pragma once
// A machine for the tests of macros through the core's interface: a planner
// whose cycle a stand-in driver thread runs every millisecond, an interpreter
// on it with the M-code scripts of a folder, and its registers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "bxcore/bxcore.h"
#include "planner/planner.h"
#include "support/eventually.h"
#include "support/returns_within.h"

namespace bxtest {

// Runs the call on a thread, waits for it up to 20 s and prints how long it
// took. A call that never returns fails the test: with rescue, once rescue
// freed it; without, the test program ends (nothing else could end it).
inline bool returns_soon(const std::string& what, const std::function<void()>& call,
                         const std::function<void()>& rescue = {}) {
  const auto start = std::chrono::steady_clock::now();
  const bool returned = returns_within(20, call, rescue);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %s after %.1f ms\n", what.c_str(), returned ? "returned" : "was freed", ms);
  return returned;
}

class Machine {
 public:
  explicit Machine(const std::filesystem::path& macros, BxTPConfig config = default_config())
      : macros_(macros), tp_(bxAPI_tp_create(config)), cycle_([this] { run_cycle(); }) {
    open_interpreter();
  }
  ~Machine() {
    if (interp_ != nullptr) bxAPI_destroy(interp_);
    bx_plc_unload();
    cycling_.store(false);
    cycle_.join();
    bxAPI_tp_destroy(tp_);
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  static BxTPConfig default_config() {
    BxTPConfig c;
    c.max_velocity = 500.0;
    c.max_accel = 5000.0;
    return c;
  }

  BxTP* tp() const { return tp_; }
  BxInterp* interp() const { return interp_; }

  void open_interpreter() {
    auto made = bxAPI_create(BxInterpConfig(), bx_tp_as_sink(tp_));
    ASSERT_TRUE(made.ok());
    interp_ = made.value();
    bxAPI_init_lua_mcodes(interp_, tp_, macros_.c_str(), false);
    bxAPI_interp_start(interp_, tp_);
  }
  void close_interpreter() {
    bxAPI_destroy(interp_);
    interp_ = nullptr;
  }

  double reg(const char* path) const {
    return bxAPI_io_read(bxAPI_io_find_point_path(bxAPI_tp_io(tp_), path, nullptr));
  }
  bool reg_reaches(const char* path, double value) const {
    return eventually([&] { return reg(path) >= value; });
  }

  // The line runs to its end without an error (a short macro, an MDI line).
  void runs(const std::string& line) const {
    bxAPI_submit_line(interp_, line);
    ends_well("the line " + line);
  }
  // What the interpreter runs ends without an error.
  void ends_well(const std::string& what) const {
    ASSERT_TRUE(returns_soon(what, [&] { bxAPI_interp_wait_idle(interp_); }));
    EXPECT_FALSE(bxAPI_interp_has_error(interp_)) << bxAPI_interp_last_error(interp_).message;
  }
  // Loads and starts a PLC script that counts its scans in test/Scans, and
  // waits for its first scan.
  void start_plc(const std::string& source, int period_ms) const {
    ASSERT_EQ(bx_plc_load_source(interp_, tp_, source.data(), source.size(), "cell.lua", period_ms), 1)
        << bx_plc_last_error();
    ASSERT_EQ(bx_plc_start(), 1) << bx_plc_last_error();
    ASSERT_TRUE(reg_reaches("test/Scans", reg("test/Scans") + 1));
  }

 private:
  void run_cycle() {
    BxMotorOutput out;
    while (cycling_.load()) {
      tp_->cycle_update(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::filesystem::path macros_;
  BxTP* tp_;
  BxInterp* interp_ = nullptr;
  std::atomic<bool> cycling_{true};
  std::thread cycle_;
};

}  // namespace bxtest
