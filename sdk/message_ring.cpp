// The message queue's ring: a fixed array of slots whose texts keep their
// storage, so pushing into a full queue costs what pushing into an empty one
// does.

#include "sdk/events.h"

void BxSdkMessageRing::push(int level, const std::string& text) {
  size_t slot;
  if (count_ == kCapacity) {
    slot = head_;  // the oldest message gives its slot up
    head_ = (head_ + 1) % kCapacity;
  } else {
    slot = (head_ + count_) % kCapacity;
    ++count_;
  }
  slots_[slot].level = level;
  slots_[slot].text.assign(text);
}

bool BxSdkMessageRing::pop(BxSdkMessage& out) {
  if (count_ == 0) return false;
  BxSdkMessage& oldest = slots_[head_];
  out.level = oldest.level;
  out.text.swap(oldest.text);
  head_ = (head_ + 1) % kCapacity;
  --count_;
  return true;
}
