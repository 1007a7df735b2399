#pragma once
// The motion packets kept for the card's resend requests: the last 64
// packets that carried vectors, byte for byte, in a ring sized once (no
// allocation per period). A request names the sequence from which the card
// wants everything again; a request for a sequence already served in this
// period is not served again, since the card repeats its request while the
// gap stays open and the copies are still on their way.

#include <array>
#include <cstdint>

#include "wire/vector_packer.h"

namespace bxtarvik {

class ResendRing {
 public:
  static constexpr int kEntries = 64;

  struct Entry {
    uint16_t sequence = 0;
    int length = 0;
    uint64_t servedPeriod = 0;  // period + 1 in which it was last resent; 0 never
    std::array<uint8_t, kPacketBytes> bytes{};
  };

  void clear() { count_ = 0; }
  // Keeps a copy; the oldest entry goes once 64 are held.
  void push(uint16_t sequence, const uint8_t* bytes, int length);
  int size() const { return count_; }
  // Position (0 = oldest) of the first entry with that sequence; -1 none.
  int find(uint16_t sequence) const;
  Entry& at(int position) { return entries_[static_cast<size_t>((first_ + position) % kEntries)]; }
  const Entry& at(int position) const {
    return entries_[static_cast<size_t>((first_ + position) % kEntries)];
  }

 private:
  std::array<Entry, kEntries> entries_{};
  int first_ = 0;
  int count_ = 0;
};

}  // namespace bxtarvik
