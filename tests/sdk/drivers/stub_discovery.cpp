// A stand-in for the card driver's network search: a tarvik_driver.so whose
// bx_tarvik_discover returns the answers a test gave it, touching no network.
// Built once with the search and once without it (STUB_WITHOUT_DISCOVERY), as
// a driver of an older package would be.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "bx_driver.h"

#define STUB_API extern "C" __attribute__((visibility("default")))

namespace {

struct Canned {
  std::mutex mutex;  // guards everything below
  std::vector<DiscoveredBoard> answers;
  int reported = 0;  // the count the search returns
  int calls = 0;
  int last_max = 0;
  int last_timeout = 0;
};

Canned& canned() {
  static auto* c = new Canned;
  return *c;
}

}  // namespace

// The answers of the next searches; the count they report is n.
STUB_API void stub_discover_answers(const DiscoveredBoard* records, int n) {
  Canned& c = canned();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.answers.assign(records, records + std::max(n, 0));
  c.reported = n;
}

// Makes the searches report count whatever answers they copy.
STUB_API void stub_discover_report(int count) {
  Canned& c = canned();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.reported = count;
}

// Searches so far, and the max and time-out the last one was given.
STUB_API int stub_discover_calls(int* last_max, int* last_timeout) {
  Canned& c = canned();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (last_max != nullptr) *last_max = c.last_max;
  if (last_timeout != nullptr) *last_timeout = c.last_timeout;
  return c.calls;
}

#ifndef STUB_WITHOUT_DISCOVERY
extern "C" BX_DRIVER_API int bx_tarvik_discover(DiscoveredBoard* entries, int max, int timeoutMs) {
  Canned& c = canned();
  std::lock_guard<std::mutex> lock(c.mutex);
  ++c.calls;
  c.last_max = max;
  c.last_timeout = timeoutMs;
  if (entries != nullptr && max > 0) {
    const size_t n = std::min(c.answers.size(), static_cast<size_t>(max));
    if (n > 0) std::memcpy(entries, c.answers.data(), n * sizeof(DiscoveredBoard));
  }
  return c.reported;
}
#endif
