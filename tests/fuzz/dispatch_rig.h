#pragma once
// The receive dispatch with nothing around it: a controller and its stream
// worker that no socket, card or thread drives, so that a datagram reaches
// the dispatch as if the card had sent it and whatever the handlers send
// goes nowhere. The fuzz targets feed it.

#include <cstddef>
#include <cstdint>
#include <memory>

class BxTP;

namespace bxtarvik {

class ProbeLatch;

// The card a rig's controller met once before the fuzzing: it connected to
// it (the scripted card on loopback) and went offline again, keeping what the
// card said of itself and what the profile's bindings made of its inputs.
struct RigCard {
  int motors = 6;
  int probeInput = -1;  // the card input the profile binds to "Probe" (-1 none)
};

class DispatchRig {
 public:
  // A controller that never met a card.
  explicit DispatchRig(BxTP* planner);
  // A controller that met card once; the planner's bindings take the probe's.
  DispatchRig(BxTP* planner, const RigCard& card);
  ~DispatchRig();
  DispatchRig(const DispatchRig&) = delete;
  DispatchRig& operator=(const DispatchRig&) = delete;

  void dispatch(const uint8_t* datagram, size_t length);
  ProbeLatch& probeLatch();

  // The worker's copies of the card's status.
  int32_t fifoVectors() const;
  double actualPosition(int motor) const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace bxtarvik
