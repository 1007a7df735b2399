#pragma once
// The motion packets kept for the card's resend requests, byte for byte, in
// a ring sized once (no allocation per period). Each entry knows the vectors
// it carries. While the card reports the vectors it executed, an entry whose
// vectors it has not all run is never pushed out: the stream sends no new
// packet while the ring is full of such entries. 256 entries hold every
// packet of a FIFO's worth even where a period takes several packets.
//
// A request names the sequence from which the card wants everything again; a
// request for a sequence already served in this period, or less than the
// link's round trip ago, is not served again, since the card repeats its
// request while the gap stays open and the copies are still on their way.
// Each entry keeps when it last went for that.

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "wire/vector_packer.h"

namespace bxtarvik {

class ResendRing {
 public:
  static constexpr int kEntries = 256;

  struct Entry {
    uint16_t sequence = 0;
    int length = 0;
    uint32_t firstVector = 0;  // number of its first vector
    int vectors = 0;
    uint64_t servedPeriod = 0;  // period + 1 in which it was last resent; 0 never
    int64_t sentNs = 0;         // when it last went, first or again
    std::array<uint8_t, kPacketBytes> bytes{};
    // The number of its last vector (its first when it carries none).
    uint32_t lastVector() const { return firstVector + static_cast<uint32_t>(std::max(vectors, 1) - 1); }
  };

  ResendRing();
  // Empty, and nothing pushed out yet.
  void clear();
  // Keeps a copy of a packet sent at sentNs; the oldest entry goes once
  // kEntries are held.
  void push(uint16_t sequence, const uint8_t* bytes, int length, uint32_t firstVector, int vectors,
            int64_t sentNs);
  int size() const { return count_; }
  // Position (0 = oldest) of the first entry with that sequence; -1 none.
  int find(uint16_t sequence) const;
  Entry& at(int position) { return entries_[static_cast<size_t>((first_ + position) % kEntries)]; }
  const Entry& at(int position) const {
    return entries_[static_cast<size_t>((first_ + position) % kEntries)];
  }
  // Whether a new packet can be kept without pushing out an entry with a
  // vector after executed (the last vector number the card ran).
  bool roomBeside(uint32_t executed) const;
  // A packet of this sequence was pushed out since the last clear; and the
  // number of the last vector the newest pushed-out packet carried.
  bool pushedOut(uint16_t sequence) const;
  uint32_t lastVectorPushedOut() const { return lastPushedOutVector_; }

 private:
  std::vector<Entry> entries_;  // kEntries, made once
  int first_ = 0;
  int count_ = 0;
  bool anyPushedOut_ = false;
  uint32_t lastPushedOutVector_ = 0;
};

}  // namespace bxtarvik
