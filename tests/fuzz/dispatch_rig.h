#pragma once
// The receive dispatch with nothing around it: a controller and its stream
// worker that no socket, card or thread drives, so that a datagram reaches
// the dispatch as if the card had sent it and whatever the handlers send
// goes nowhere. The fuzz targets feed it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "link/card_info.h"

class BxTP;

namespace bxtarvik {

class ProbeLatch;

class DispatchRig {
 public:
  // card: what the card said of itself (default: it never did);
  // probe0Inputs: the input word probe 0 latches on (0xFFFF: none).
  explicit DispatchRig(BxTP* planner, const CardInfo& card = CardInfo{}, uint16_t probe0Inputs = 0xFFFF);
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
