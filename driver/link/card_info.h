#pragma once
// What the card reported about itself when the session was set.

#include <cstdint>

namespace bxtarvik {

struct CardInfo {
  int32_t motorCount = 0;
  int32_t encoderCount = 0;
  int32_t adcCount = 0;
  int32_t dacCount = 0;
  int32_t stepgenCount = 0;
  int32_t countA = 0;
  int32_t countB = 0;
  double tickUs = 0.020345;  // length of the card's time-stamp tick
  bool valid = false;        // motorCount > 0
};

}  // namespace bxtarvik
