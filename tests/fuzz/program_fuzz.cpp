// A program file submitted to the interpreter's worker thread, as a host runs
// one on the machine: every block through the executor into a sink. The first
// byte picks the interpreter's settings; the rest is the program. Program
// stops are resumed at once, and a stop is sent after a budget of moves, as
// an operator would, so an endless program ends; a lower block limit than a
// machine's bounds loops of lines.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "fuzz_scratch.h"
#include "interp/interp.h"

namespace {

constexpr int32_t kMaxLines = 4000;
constexpr int64_t kMoveBudget = 4000;

// Counts what the machine would do and stops the run past the budget.
class BudgetSink : public BxSink {
 public:
  void straight_move(const BxPose& target, double feed, bool) override { spend(target.x + feed); }
  void arc_move(const BxPose& end, const double centre[3], bool, int, double feed) override {
    spend(end.x + centre[0] + centre[1] + centre[2] + feed);
  }
  void probe_move(const BxPose& target, double, bool, int) override { spend(target.z); }
  void dwell(double seconds) override { spend(seconds); }

  BxInterp* interp = nullptr;
  double sum = 0.0;

 private:
  void spend(double value) {
    sum += value;
    if (++moves_ == kMoveBudget && interp != nullptr) interp->request_abort();
  }
  int64_t moves_ = 0;
};

BxInterpConfig settings_of(uint8_t bits) {
  BxInterpConfig c;
  c.max_iterations = kMaxLines;
  c.units = (bits & 1) != 0 ? Inches : Millimetres;
  c.lathe = (bits & 2) != 0;
  c.x_diameter = (bits & 4) != 0;
  c.dialect = (bits & 8) != 0 ? 1 : 0;
  c.rigid_tap_always = (bits & 16) != 0;
  c.miter_outer_corners = (bits & 32) != 0 ? 1 : 0;
  c.wrapped_a = c.wrapped_c = (bits & 64) != 0;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string program = bxfuzz::scratch().write("p.ngc", bxfuzz::bytes_of(data + 1, size - 1));
  BudgetSink sink;
  BxInterp interp(settings_of(data[0]), &sink);
  sink.interp = &interp;
  interp.set_optional_stop((data[0] & 128) != 0);
  if (!interp.start(nullptr)) bxfuzz::fail("the worker did not start");
  interp.submit_file(program);
  for (int spins = 0; interp.is_busy(); ++spins) {
    if (interp.is_paused()) interp.resume();
    if (spins < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  interp.stop();
  return 0;
}
