/*
 * Keeps copies of sent motion packets in a fixed circle of slots, where first_ is the oldest entry
 * and count_ the number held. A push into a full ring drops the oldest and remembers its last
 * vector.
 */
#include "stream/resend_ring.h"

#include <algorithm>
#include <cstring>

namespace bxtarvik {

ResendRing::ResendRing() : entries_(kEntries) {}

void ResendRing::clear() {
  first_ = 0;
  count_ = 0;
  anyPushedOut_ = false;
  lastPushedOutVector_ = 0;
}

void ResendRing::push(uint16_t sequence, const uint8_t* bytes, int length, uint32_t firstVector, int vectors,
                      int64_t sentNs) {
  if (count_ == kEntries) {
    // Once full, the new packet lands in this same slot, so its last vector is read before the
    // copy overwrites it.
    const Entry& old = at(0);
    anyPushedOut_ = true;
    lastPushedOutVector_ = old.lastVector();
    first_ = (first_ + 1) % kEntries;
    --count_;
  }
  Entry& e = entries_[static_cast<size_t>((first_ + count_) % kEntries)];
  e.sequence = sequence;
  e.length = std::clamp(length, 0, kPacketBytes);
  e.firstVector = firstVector;
  e.vectors = vectors;
  e.servedPeriod = 0;
  e.sentNs = sentNs;
  std::memcpy(e.bytes.data(), bytes, static_cast<size_t>(e.length));
  ++count_;
}

int ResendRing::find(uint16_t sequence) const {
  for (int i = 0; i < count_; ++i)
    if (at(i).sequence == sequence) return i;
  return -1;
}

bool ResendRing::roomBeside(uint32_t executed) const {
  if (count_ < kEntries) return true;
  // The signed difference survives wrapping: last vector 2 against executed 0xFFFFFFFE gives 4, so
  // there is no room.
  return static_cast<int32_t>(at(0).lastVector() - executed) <= 0;
}

bool ResendRing::pushedOut(uint16_t sequence) const {
  // Older than the oldest held (wrapping sequences: behind by less than half
  // their range).
  return anyPushedOut_ && count_ > 0 &&
         static_cast<int16_t>(static_cast<uint16_t>(at(0).sequence - sequence)) > 0;
}

}  // namespace bxtarvik
