#pragma once
// The scope's state shared between its writers (the stream worker, the
// planner's process callback) and the bx_tarvik_scope_ exports on tool
// threads, registered per planner in a process-wide registry. Held through
// shared ownership, so an export racing with a controller's destruction reads
// a state marked not alive rather than freed memory.
//
// Only the event ring is here so far; the streams and channels join it with
// the scope proper.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "bx_driver.h"

class BxTP;

namespace bxtarvik {

struct ScopeShared {
  static constexpr uint64_t kEventSlots = 1024;

  std::atomic<bool> alive{true};

  // Event ring. eventMutex serialises writers (the slot write and the index
  // advance go together) and the reader's copy, so no event is read torn.
  std::mutex eventMutex;
  std::array<ScopeEvent, kEventSlots> events{};
  std::atomic<uint64_t> eventSequence{0};  // next sequence number
  std::atomic<uint64_t> eventWrite{0};     // events ever written
  std::atomic<uint64_t> eventRead{0};      // events ever taken by readers
  std::atomic<uint64_t> eventLost{0};      // events overwritten before a reader took them

  // Appends one event (text may be null; at most 31 characters are kept).
  void recordEvent(uint16_t code, double value, const char* text);
  // Takes up to count events into out (ring read: a reader more than a ring
  // behind loses the oldest, counted in eventLost). One reader at a time.
  int readEvents(ScopeEvent* out, int count);
};

// The planner's scope state, null when it has none.
std::shared_ptr<ScopeShared> findScopeShared(BxTP* planner);

// The controller's scope member: creates the shared state and registers it
// under the planner; the destructor marks it not alive and removes the entry
// (only its own: a newer controller of the same planner keeps its state).
// Lock order: the controller registry's mutex is taken before the scope
// registry's, never the other way.
class ScopeMonitor {
 public:
  explicit ScopeMonitor(BxTP* planner);
  ~ScopeMonitor();
  ScopeMonitor(const ScopeMonitor&) = delete;
  ScopeMonitor& operator=(const ScopeMonitor&) = delete;

  ScopeShared* shared() const { return shared_.get(); }
  // Per-period work on the stream worker thread (nothing yet).
  void tick() {}
  void onControllerOffline() {}

 private:
  BxTP* planner_;
  std::shared_ptr<ScopeShared> shared_;
};

}  // namespace bxtarvik
