#include "stream/resend_ring.h"

#include <algorithm>
#include <cstring>

namespace bxtarvik {

void ResendRing::push(uint16_t sequence, const uint8_t* bytes, int length) {
  if (count_ == kEntries) {
    first_ = (first_ + 1) % kEntries;
    --count_;
  }
  Entry& e = entries_[static_cast<size_t>((first_ + count_) % kEntries)];
  e.sequence = sequence;
  e.length = std::clamp(length, 0, kPacketBytes);
  e.servedPeriod = 0;
  std::memcpy(e.bytes.data(), bytes, static_cast<size_t>(e.length));
  ++count_;
}

int ResendRing::find(uint16_t sequence) const {
  for (int i = 0; i < count_; ++i)
    if (at(i).sequence == sequence) return i;
  return -1;
}

}  // namespace bxtarvik
