/*
 * Logs the starts, stops and signals that a test driver receives, in one record that lives as long
 * as the module. Driver entry points write to it through the note_ functions, and tests read it
 * back through the exported stub_ functions. Every access holds the record's mutex, but a count
 * and a later read by index are two separate locks, so signals may arrive in between.
 */
#include "stub_recorder.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct Signal {
  BxTP* planner;
  int code;
  uint64_t arg;
};

struct Record {
  std::mutex mutex;  // guards everything below
  std::vector<BxTP*> running;
  std::vector<Signal> signals;
  int starts = 0;
  int stops = 0;
};

Record& record() {
  static Record r;
  return r;
}

}  // namespace

namespace stub {

void note_start(BxTP* planner) {
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  ++r.starts;
  r.running.push_back(planner);
}

// The stop is counted even when the planner is not listed as running. One entry goes per call, so
// a planner noted twice needs two stops to disappear.
void note_stop(BxTP* planner) {
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  ++r.stops;
  auto it = std::find(r.running.begin(), r.running.end(), planner);
  if (it != r.running.end()) r.running.erase(it);
}

void note_signal(BxTP* planner, int signal, uint64_t arg) {
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.signals.push_back(Signal{planner, signal, arg});
}

}  // namespace stub

STUB_API BxTP* stub_planner(void) {
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.running.empty() ? nullptr : r.running.back();
}

STUB_API int stub_start_count(void) {
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.starts;
}

STUB_API int stub_stop_count(void) {
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.stops;
}

STUB_API int stub_signal_count(void) {
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  return static_cast<int>(r.signals.size());
}

STUB_API int stub_signal_get(int i, int* signal, uint64_t* arg) {
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Out of range, both results keep the caller's values.
  if (i < 0 || static_cast<size_t>(i) >= r.signals.size()) return 0;
  if (signal != nullptr) *signal = r.signals[i].code;
  if (arg != nullptr) *arg = r.signals[i].arg;
  return 1;
}

// Start and stop counts and the running planners survive this.
STUB_API void stub_signals_clear(void) {
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.signals.clear();
}
