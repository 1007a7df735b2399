// The rigid-tap and threading cycles' handlers of the card's answers, in
// every state of each cycle: acknowledgements, refusals with and without a
// code, THREAD_DONE, and anything else the card might send. The first byte
// picks the states; the rest is the datagram. A handler never reads past the
// datagram, and a claimed refusal always leaves its cycle settling.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "stream/rigid_tap_cycle.h"
#include "stream/threading_cycle.h"
#include "support/cycle_bench.h"

namespace bxtarvik {

struct RigidTapCycleRig {
  static void setState(RigidTapCycle& cycle, int state) {
    cycle.state_ = static_cast<RigidTapCycle::State>(state);
  }
};

struct ThreadingCycleRig {
  static void setState(ThreadingCycle& cycle, int state, bool cardThreading) {
    cycle.state_ = static_cast<ThreadingCycle::State>(state);
    cycle.cardThreading_ = cardThreading;
  }
};

}  // namespace bxtarvik

namespace {

// Offline and disabled, as a controller that never connected: the cycles
// send nothing, and what they log is written but not kept.
struct Rig {
  Rig() {
    bench.machine.isOnline = false;
    bench.machine.isArmed = false;
    bench.log.setSink(nullptr);
  }
  bxtest::CycleBench bench;
  bxtarvik::RigidTapCycle rigidTap{bench.ports()};
  bxtarvik::ThreadingCycle threading{bench.ports()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;  // one set of cycles for the whole run
  if (size < 1) return 0;
  const int tapState = data[0] % 5;
  const int threadState = (data[0] >> 3) % 4;
  const bool cardThreading = (data[0] & 0x80) != 0;
  const uint8_t* datagram = data + 1;
  const size_t length = size - 1;
  Rig& c = *rig;
  c.bench.machine.fault = false;
  c.bench.machine.faults.clear();

  // The receive dispatch hands the cycles only datagrams with a frame header.
  bxtarvik::FrameHeader answer;
  if (!bxtarvik::decodeAnswer(datagram, length, answer)) return 0;

  bxtarvik::RigidTapCycleRig::setState(c.rigidTap, tapState);
  const bool tapClaimed = c.rigidTap.onAnswer(answer);
  if (!tapClaimed && static_cast<int>(c.rigidTap.state()) != tapState) std::abort();

  bxtarvik::ThreadingCycleRig::setState(c.threading, threadState, cardThreading);
  const bool threadClaimed = c.threading.onAnswer(answer);
  if (!threadClaimed && static_cast<int>(c.threading.state()) != threadState) std::abort();
  return 0;
}
