/*
 * Translates the ladder's numbers into what the driver acts on or shows: a request becomes a host
 * command, an Aux index or a refusal text, a stop reason becomes a message, and a word value
 * becomes a 32-bit integer. The functions keep no state between calls.
 */
#include "service/ladder_wire.h"

#include <cmath>

namespace bxtarvik {

// The name is filled in for refused requests too, so a message can say what was refused. Type 5
// with argument 2 takes mdi[2] as its command text.
LadderRequest decodeLadderRequest(uint32_t type, uint32_t argument, const std::array<std::string, 4>& mdi) {
  static const char* const kNames[] = {"Cycle Start", "Feed Hold", "Stop", "Home All"};
  const std::string arg = std::to_string(argument);
  LadderRequest r;
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
      r.hostCommand = static_cast<int>(type);
      r.name = kNames[type - 1];
      break;
    case 5:
      r.name = "MDI " + arg;
      // The range check comes before mdi is indexed; the argument is unsigned, so one comparison
      // is enough.
      if (argument > 3) {
        r.refusal = "there are MDI lines 0 to 3 only";
      } else if (mdi[argument].empty()) {
        r.refusal = "MDI line " + arg + " is empty - set it in Driver Config";
      } else {
        r.hostCommand = 5;
        r.commandText = mdi[argument];
        r.name += " (" + mdi[argument] + ")";
      }
      break;
    case 6:
      r.name = "Aux " + arg;
      if (argument > 15) {
        r.refusal = "Aux requests are numbered 0 to 15";
      } else {
        r.auxIndex = static_cast<int>(argument);
      }
      break;
    default:
      r.name = "request " + std::to_string(type);
      r.refusal = "this version of Brennix does not know it";
      break;
  }
  return r;
}

const char* ladderStopReasonText(int32_t reason) {
  switch (reason) {
    case 1:
      return "stopped";
    case 2:
      return "stopped (the program ended)";
    case 3:
      return "STOPPED - it crashed";
    case 4:
      return "stopped (the machine was disabled)";
    case 5:
      return "NOT RUN - built by an older Kaltrin; download it again";
    case 6:
      return "NOT AUTORUN - it crashed the card last time; check it, then run it from Kaltrin";
    case 7:
      return "NOT RUN - its C module table does not fit the binary; download it again from Kaltrin";
    default:
      return "not running";
  }
}

int32_t ladderIntegerWord(double value) {
  // Clamping comes first because converting an out-of-range double to int32_t is undefined. A NaN
  // would pass both comparisons.
  if (value >= 2147483647.0) return 2147483647;
  if (value <= -2147483648.0) return -2147483647 - 1;
  // Ties to even whatever rounding mode a host left set.
  const double low = std::floor(value);
  // 2.5 gives low 2 and rest 0.5, and as 2 is even it stays 2; 3.5 becomes 4. For -2.5, low is -3,
  // which is odd, so the result is -2.
  const double rest = value - low;
  double rounded = low;
  if (rest > 0.5 || (rest == 0.5 && std::fmod(low, 2.0) != 0.0)) rounded = low + 1.0;
  return static_cast<int32_t>(rounded);
}

}  // namespace bxtarvik
