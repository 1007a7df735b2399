/*
 * Implements the locked, less frequent side of the shared scope state: recording events, setting
 * channel texts and finding the state by planner. The registry holds shared pointers, so a state
 * stays valid for a caller that looked it up even after its entry is removed.
 */
#include "service/scope_shared.h"

#include <map>

namespace bxtarvik {
namespace {

struct ScopeRegistry {
  std::mutex mutex;  // guards entries only
  std::map<BxTP*, std::shared_ptr<ScopeShared>> entries;
};

// Outlives every static destructor while scopes remain; freed when the module
// is unloaded with none left, so loading the driver per machine leaks nothing.
struct ScopeRegistryHolder {
  ScopeRegistry* registry = new ScopeRegistry;
  ~ScopeRegistryHolder() {
    if (registry->entries.empty()) delete registry;
  }
};

ScopeRegistry& scopeRegistry() {
  static ScopeRegistryHolder holder;
  return *holder.registry;
}

}  // namespace

ScopeShared::ScopeShared(bx::platform::Clock& clock) : clock(clock) {
  // The atomic arrays have no initialisers in the header, so they get their values here, before
  // the state is shared; -1 means no motor is running.
  stream1Motor[0] = 0;
  stream1Motor[1] = 1;
  for (auto& m : runningMotors) m = -1;
  for (int i = 0; i < 2; ++i) {
    packets[i] = 0;
    samples[i] = 0;
    gaps[i] = 0;
  }
}

void ScopeShared::recordEvent(uint16_t code, double value, const char* text) {
  ScopeEvent event{};
  // Read before the lock, so of two racing threads the higher sequence number may carry the
  // earlier time.
  event.timeMs = static_cast<uint32_t>(nowMs());
  event.code = code;
  event.value = value;
  if (text != nullptr) std::strncpy(event.text, text, sizeof event.text - 1);
  std::lock_guard<std::mutex> guard(eventMutex);
  // Numbered under the lock, so the ring holds the events in sequence order.
  event.sequence = eventSequence.fetch_add(1);
  events.push(event);
}

void setScopeChannelText(ScopeShared& shared, int channel, const char* text) {
  if (channel < 0 || channel >= kScopeChannels) return;
  std::lock_guard<std::mutex> guard(shared.lock);
  char* out = shared.channelTexts[channel];
  // Clearing the whole field keeps the terminator and leaves no tail of a longer text; null thus
  // erases the text.
  std::memset(out, 0, sizeof shared.channelTexts[channel]);
  if (text != nullptr) std::strncpy(out, text, sizeof shared.channelTexts[channel] - 1);
}

void registerScopeShared(BxTP* planner, const std::shared_ptr<ScopeShared>& shared) {
  if (planner == nullptr) return;
  ScopeRegistry& registry = scopeRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  registry.entries[planner] = shared;
}

void unregisterScopeShared(BxTP* planner, const ScopeShared* shared) {
  if (planner == nullptr) return;
  ScopeRegistry& registry = scopeRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  const auto it = registry.entries.find(planner);
  // A newer state registered for the same planner replaces the entry, and the older owner's late
  // call must not remove it.
  if (it != registry.entries.end() && it->second.get() == shared) registry.entries.erase(it);
}

std::shared_ptr<ScopeShared> findScopeShared(BxTP* planner) {
  if (planner == nullptr) return nullptr;
  ScopeRegistry& registry = scopeRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  const auto it = registry.entries.find(planner);
  return it == registry.entries.end() ? nullptr : it->second;
}

}  // namespace bxtarvik
