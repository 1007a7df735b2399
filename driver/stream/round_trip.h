#pragma once
// How long the link to the card takes there and back, measured on the stream
// itself. On a long link the card's status is old when it comes and what was
// sent since is still on its way: the pacing must allow for the card running
// on meanwhile, and a packet the statuses do not show yet is not lost until
// a round trip has passed since it went.
//
// One packet is timed at a time, from its send to the first status that shows
// the card holds (or ran) its last vector. A packet that went again is not
// timed: which copy the status shows is unknown. The arm's answer gives the
// first measure of a new stream. Times are nanoseconds of the caller's clock.

#include <array>
#include <cstdint>

namespace bxtarvik {

class RoundTrip {
 public:
  // A new link: nothing measured.
  void reset();
  // A new stream (its vector numbers start again): the packet being timed is
  // forgotten; what was measured stays.
  void forgetTimedPacket() { timing_ = false; }

  // A packet whose last vector is lastVector went out at nowNs.
  void onSent(uint32_t lastVector, int64_t nowNs);
  // Vectors went again: the packet being timed can no longer be.
  void onResent() { timing_ = false; }
  // A status taken at nowNs shows the card holds or ran every vector up to
  // through.
  void onHeld(uint32_t through, int64_t nowNs);
  // A round trip measured otherwise (a request and its answer).
  void addSample(int64_t ns);

  bool measured() const { return held_ > 0; }
  // The shortest of the recent round trips: the link's own time, without a
  // busy host's or card's delays (0 while none is measured). The pacing
  // reads it: counting the card to have run on for longer than it did would
  // overfill it.
  int64_t shortestNs() const;
  // A round trip few exceed (smoothed, plus four times its deviation; 0
  // while none is measured): a packet the statuses do not show is not taken
  // for lost before it.
  int64_t longNs() const;

 private:
  static constexpr int kKept = 8;
  std::array<int64_t, kKept> recent_{};  // the last samples, the next one at next_
  int held_ = 0;
  int next_ = 0;
  int64_t smoothedNs_ = 0;
  int64_t deviationNs_ = 0;
  bool timing_ = false;
  uint32_t timedVector_ = 0;
  int64_t timedSinceNs_ = 0;
};

}  // namespace bxtarvik
