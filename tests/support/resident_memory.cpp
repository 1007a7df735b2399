/*
 * Measures peak memory growth by reading the kernel's counters for this process, with reset needed
 * before growthKiB to give it a starting size.
 */
#include "support/resident_memory.h"

#include <fstream>
#include <string>

namespace bxtest {
namespace {

long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a longer field name from matching; stol skips the blanks and stops before
    // the unit.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace

bool ResidentPeak::reset() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // Flushed so that a refused write shows in the stream's state.
  out.flush();
  if (!out) return false;
  startKiB_ = statusKiB("VmRSS");
  return startKiB_ >= 0 && statusKiB("VmHWM") >= 0;
}

long ResidentPeak::growthKiB() const { return statusKiB("VmHWM") - startKiB_; }

}  // namespace bxtest
