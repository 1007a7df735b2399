#pragma once
// The scope's state shared between its writers (the stream worker, the
// variable poller, any thread recording an event) and the bx_tarvik_scope_
// exports on tool threads, registered per planner in a process-wide registry.
// Held through shared ownership, so an export racing with a controller's
// destruction reads a state marked not alive rather than freed memory.
//
// Rings are written without a lock and read without one: each slot is a run
// of relaxed atomic words, the write count is published with release after
// the slot is complete, and a reader that may have copied a slot while it was
// being overwritten (it fell nearly a ring behind) drops that record and
// counts it as dropped. Storing never locks and never allocates.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "bx_driver.h"
#include "platform/clock.h"

class BxTP;

namespace bxtarvik {

// One ring of fixed records: one writer at a time (writers of the event ring
// take the event lock), one reader at a time (the export's caller).
template <typename Record, uint64_t Capacity>
class ScopeRing {
  static_assert(std::is_trivially_copyable_v<Record> && sizeof(Record) % 8 == 0);
  static_assert((Capacity & (Capacity - 1)) == 0, "capacity must be a power of two");
  static constexpr size_t kWords = sizeof(Record) / 8;

 public:
  static constexpr uint64_t kCapacity = Capacity;

  // Writer side.
  uint64_t written() const { return written_.load(std::memory_order_relaxed); }
  void push(const Record& record) noexcept {
    const uint64_t index = written_.load(std::memory_order_relaxed);
    // Claimed before the slot is touched, so a reader that copies a half
    // overwritten slot sees the claim and drops the copy.
    claimed_.store(index + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    uint64_t words[kWords];
    std::memcpy(words, &record, sizeof record);
    std::atomic<uint64_t>* slot = &words_[(index % Capacity) * kWords];
    for (size_t i = 0; i < kWords; ++i) slot[i].store(words[i], std::memory_order_relaxed);
    written_.store(index + 1, std::memory_order_release);
  }

  // Reader side: takes up to count records into out, oldest first. A reader
  // more than a ring behind loses the oldest (counted in dropped) and goes on
  // with the newest Capacity records.
  int take(Record* out, int count) noexcept {
    if (out == nullptr || count < 1) return 0;
    const uint64_t written = written_.load(std::memory_order_acquire);
    uint64_t read = read_.load(std::memory_order_relaxed);
    if (written - read > Capacity) {
      addDropped(written - read - Capacity);
      read = written - Capacity;
    }
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), written - read);
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t words[kWords];
      const std::atomic<uint64_t>* slot = &words_[((read + i) % Capacity) * kWords];
      for (size_t w = 0; w < kWords; ++w) words[w] = slot[w].load(std::memory_order_relaxed);
      std::memcpy(&out[i], words, sizeof(Record));
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    // Records whose slot a writer has claimed again since may be torn.
    const uint64_t claimed = claimed_.load(std::memory_order_relaxed);
    const uint64_t firstSafe = claimed > Capacity ? claimed - Capacity : 0;
    uint64_t skip = firstSafe > read ? std::min(firstSafe - read, n) : 0;
    if (skip > 0) {
      addDropped(skip);
      std::memmove(out, out + skip, static_cast<size_t>(n - skip) * sizeof(Record));
    }
    read_.store(read + n, std::memory_order_relaxed);
    return static_cast<int>(n - skip);
  }

  // Unread records are forgotten (not counted as dropped).
  void discardUnread() noexcept {
    read_.store(written_.load(std::memory_order_acquire), std::memory_order_relaxed);
  }
  int32_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void addDropped(uint64_t n) {
    dropped_.fetch_add(static_cast<int32_t>(std::min<uint64_t>(n, INT32_MAX)), std::memory_order_relaxed);
  }

  std::array<std::atomic<uint64_t>, Capacity * kWords> words_{};
  std::atomic<uint64_t> claimed_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> read_{0};
  std::atomic<int32_t> dropped_{0};
};

constexpr uint64_t kScopeSampleSlots = 16384;
constexpr uint64_t kScopeEventSlots = 1024;
constexpr int kScopeChannels = 16;
constexpr int kScopeAbiVersion = 4;

using StreamRing = ScopeRing<ScopeStreamSample, kScopeSampleSlots>;
using ChannelSampleRing = ScopeRing<ScopeChannelSample, kScopeSampleSlots>;
using EventRing = ScopeRing<ScopeEvent, kScopeEventSlots>;

// One channel's ring and its state words (written by whichever producer
// serves the channel, read by the status export).
struct ChannelRing {
  ChannelSampleRing ring;
  std::atomic<int32_t> reads{0};       // samples stored
  std::atomic<int32_t> errors{0};      // failed variable reads
  std::atomic<int32_t> valid{0};       // 1 while the channel delivers values
  std::atomic<int32_t> lastError{0};   // last variable-read error code
  std::atomic<int32_t> cardServed{0};  // 1 while the card samples this channel
  std::atomic<double> rate{0.0};       // samples per second, measured
  std::atomic<double> lastValue{0.0};

  void resetState() {
    reads = 0;
    errors = 0;
    valid = 0;
    lastError = 0;
    rate = 0.0;
    lastValue = 0.0;
  }
};

struct ScopeShared {
  // Every scope time is in milliseconds on clock (the controller's). An
  // export holding this state may read it after the controller is gone, so
  // the clock must outlive the state: the products' is systemClock(), never
  // destroyed; a test keeps its own until its tool threads have ended.
  explicit ScopeShared(bx::platform::Clock& clock);
  uint64_t nowMs() const { return static_cast<uint64_t>(clock.nowMs()); }

  bx::platform::Clock& clock;

  std::atomic<bool> alive{true};

  StreamRing streams[2];

  // Writers of events serialise on eventMutex for the slot write and the
  // count advance together; the reader takes none.
  std::mutex eventMutex;
  EventRing events;
  std::atomic<uint64_t> eventSequence{0};  // next event sequence number

  // Request (tool threads write, the stream worker reads).
  std::atomic<uint32_t> requestedStreams{0};  // bit 0 stream 1, bit 1 stream 2
  std::atomic<int32_t> stream1Motor[2];
  std::atomic<int32_t> stream2Motor{0};
  std::atomic<int32_t> keepAliveMs{2000};
  std::atomic<uint64_t> deadline{0};  // monotonic ms until which the request is valid; 0 none

  // Published by the stream worker.
  std::atomic<uint32_t> online{0};
  uint32_t reserved = 0;
  std::atomic<uint32_t> motorCount{0};
  std::atomic<uint32_t> streamsOn{0};
  std::atomic<int32_t> runningMotors[3];
  std::atomic<uint32_t> packets[2];
  std::atomic<uint32_t> samples[2];
  std::atomic<uint32_t> gaps[2];
  uint32_t reserved2 = 0;

  // lock guards descriptors, channelCount, channelTexts, cardAddress and
  // cardPort. Never held together with the registry's mutex.
  std::mutex lock;
  ScopeChannelDescriptor descriptors[kScopeChannels]{};
  int32_t channelCount = 0;
  char channelTexts[kScopeChannels][96]{};
  std::string cardAddress;
  uint16_t cardPort = 0;

  // Raised after the lock is released whenever the channel set or the card
  // address changes; samples carry its low 16 bits.
  std::atomic<uint32_t> generation{0};

  ChannelRing channels[kScopeChannels];

  // The request is active: a deadline set and not passed.
  bool requestActive(uint64_t now) const {
    const uint64_t d = deadline.load();
    return d != 0 && d >= now;
  }
  // Renews the request by the stored keep-alive (2000 ms when 0 or less).
  void renewDeadline(uint64_t now) {
    const int32_t keep = keepAliveMs.load();
    deadline.store(now + static_cast<uint64_t>(keep > 0 ? keep : 2000));
  }

  // Appends one event (text may be null; at most 31 characters are kept).
  void recordEvent(uint16_t code, double value, const char* text);
  int readEvents(ScopeEvent* out, int count) { return events.take(out, count); }
};

// Sets a channel's text under the lock; nothing for a channel outside 0..15.
void setScopeChannelText(ScopeShared& shared, int channel, const char* text);

// Registry: planner -> shared state, with a mutex of its own.
void registerScopeShared(BxTP* planner, const std::shared_ptr<ScopeShared>& shared);
// Removes the planner's entry when it still holds this state.
void unregisterScopeShared(BxTP* planner, const ScopeShared* shared);
std::shared_ptr<ScopeShared> findScopeShared(BxTP* planner);

}  // namespace bxtarvik
