#include "service/scope_shared.h"

#include <chrono>
#include <cstring>
#include <unordered_map>

namespace bxtarvik {
namespace {

struct ScopeRegistry {
  std::mutex mutex;  // guards entries
  std::unordered_map<BxTP*, std::shared_ptr<ScopeShared>> entries;
};

ScopeRegistry& scopeRegistry() {
  static ScopeRegistry* registry = new ScopeRegistry;  // outlives every static destructor
  return *registry;
}

uint32_t monotonicMs() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

void ScopeShared::recordEvent(uint16_t code, double value, const char* text) {
  ScopeEvent event{};
  event.timeMs = monotonicMs();
  event.code = code;
  event.value = value;
  if (text != nullptr) std::strncpy(event.text, text, sizeof event.text - 1);
  std::lock_guard<std::mutex> lock(eventMutex);
  // Numbered under the lock, so the ring holds the events in sequence order.
  event.sequence = eventSequence.fetch_add(1);
  const uint64_t write = eventWrite.load(std::memory_order_relaxed);
  events[write % kEventSlots] = event;
  eventWrite.store(write + 1, std::memory_order_release);
}

int ScopeShared::readEvents(ScopeEvent* out, int count) {
  std::lock_guard<std::mutex> lock(eventMutex);
  const uint64_t write = eventWrite.load(std::memory_order_acquire);
  uint64_t read = eventRead.load(std::memory_order_relaxed);
  if (write - read > kEventSlots) {
    eventLost.fetch_add(write - read - kEventSlots);
    read = write - kEventSlots;
  }
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), write - read);
  for (uint64_t i = 0; i < n; ++i) out[i] = events[(read + i) % kEventSlots];
  eventRead.store(read + n, std::memory_order_relaxed);
  return static_cast<int>(n);
}

std::shared_ptr<ScopeShared> findScopeShared(BxTP* planner) {
  ScopeRegistry& registry = scopeRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const auto it = registry.entries.find(planner);
  return it == registry.entries.end() ? nullptr : it->second;
}

ScopeMonitor::ScopeMonitor(BxTP* planner) : planner_(planner), shared_(std::make_shared<ScopeShared>()) {
  ScopeRegistry& registry = scopeRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.entries[planner_] = shared_;
}

ScopeMonitor::~ScopeMonitor() {
  shared_->alive = false;
  ScopeRegistry& registry = scopeRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const auto it = registry.entries.find(planner_);
  if (it != registry.entries.end() && it->second == shared_) registry.entries.erase(it);
}

}  // namespace bxtarvik
