/*
 * Turns the number in a card refusal into a sentence for the operator. formatControllerError takes
 * the caller's text, asks errorCodeText for the explanation and appends the number, so a code the
 * switch does not list still reaches the operator as a number. The two are tied by one rule: a
 * code without a text gives an empty string and not a null pointer.
 */
#include "wire/refusal_codes.h"

namespace bxtarvik {

// The results are string literals: they stay valid for the whole run, and the caller must not free
// them.
const char* errorCodeText(uint32_t code) {
  switch (code) {
    case 100:
      return "the controller did not recognise the message — its firmware may be out of date";
    case 101:
      return "the message named an axis outside the valid range";
    case 102:
      return "the controller rejected the message signature";
    case 103:
      return "the command was understood but could not be completed";
    case 140:
      return "more EtherCAT SDOs than the firmware supports";
    case 141:
      return "more EtherCAT PDOs than the firmware supports";
    case 142:
      return "more EtherCAT slaves than the firmware supports";
    case 155:
      return "a value's data type does not match what the controller expects";
    case 200:
      return "the machine must be disabled first";
    case 302:
      return "the axis is not in a state where a move can be cancelled";
    case 303:
      return "direction cannot change while the axis is still moving";
    case 304:
      return "the move had invalid parameters (velocity, acceleration or counts)";
    case 305:
      return "the move was commanded on a disabled axis — it may have failed to enable";
    case 315:
      return "a value in the message is outside the allowable range";
    case 345:
      return "a motor exceeded its maximum following error";
    // The limit concerns velocity times counts per unit, which is why the text offers both
    // remedies. 16000 counts in a millisecond are 16 million a second; at 2000 counts per unit
    // that is 8000 units a second.
    case 346:
      return "a stepper exceeded 16000 counts in one millisecond — reduce counts per unit or the velocity";
    case 351:
      // Adjacent literals join into one string with nothing between them, so the space that ends a
      // piece is what separates its last word from the next piece.
      return "session ID mismatch — another host may have taken the controller. If it persists, the firmware "
             "and "
             "driver versions may not match";
    case 380:
      return "the controller's FPGA image is corrupt — re-download it with FRWDeviceManager";
    case 400:
      return "the controller could not arm";
    case 500:
      return "a new config cannot be downloaded while the axis is still enabled";
    case 502:
      return "an axis config value is outside the acceptable range";
    case 504:
      return "a motor channel above this controller's motor count has an output set - set Output type to "
             "Disabled "
             "for the motors this machine does not use";
    case 505:
      return "the commanded position is outside the soft limits";
    case 512:
      return "the operator keylock is not enabled, so the machine cannot be armed";
    case 513:
      return "EtherCAT devices are configured but have never been downloaded to the controller — open Driver "
             "Config, EtherCAT tab, and press Download";
    case 514:
      return "the EtherCAT master is not in Operation mode — check the EtherCAT tab for a device that did "
             "not come "
             "up";
    case 515:
      return "two motors are configured on the same output — check the Motors tab";
    case 516:
      return "one or more EtherCAT devices are unresponsive and will not return to Init — cycle power on the "
             "EtherCAT network, or check the drives for faults";
    case 10000:
      return "the sequence cannot start on a disabled axis";
    case 10001:
      return "the sequence cannot start while the axis is moving";
    case 10002:
      return "the axis command source could not be switched for the sequence";
    case 10004:
      return "the sequence had invalid parameters";
    case 10005:
      return "the sequence is not configured correctly";
    // The prefix naming the cycle matters: without it, the texts of 10207 and 10606 would read the
    // same.
    case 10200:
      return "rigid tap: the Z motor is not one this controller has";
    case 10201:
      return "rigid tap: Z is disabled or still moving";
    // The tab's name is written out here and in 10207, 10602 and 10606, so renaming the tab means
    // changing all four.
    case 10202:
      return "rigid tap: spindle 0 has no output type on the Spindles/Threading/Tap tab";
    case 10203:
      return "rigid tap: the spindle was not turning, or the encoder index input was already active - check "
             "M3/M4 S "
             "before the cycle and the J4 index wiring";
    case 10204:
      return "rigid tap: a tap is already running";
    case 10206:
      return "rigid tap: a tap parameter is out of range";
    case 10207:
      return "rigid tap: the spindle's scale or encoder settings are missing (Spindles/Threading/Tap tab)";
    case 10601:
      return "threading: the spindle is not turning fast enough";
    case 10602:
      return "threading: spindle 0 has no encoder on the Spindles/Threading/Tap tab";
    case 10605:
      return "threading: a pass parameter is out of range";
    case 10606:
      return "threading: the spindle's scale or encoder settings are missing (Spindles/Threading/Tap tab)";
    case 10607:
      return "threading: spindle 0 has no output type";
    case 10608:
      return "threading: the encoder index input is already active";
    case 10609:
      return "threading: passes are already running";
    case 10610:
      return "threading: an axis motor is not one this controller has";
    // This text has no threading prefix, and it reports a thread that was stopped, where its
    // neighbours give conditions for starting one.
    case 10611:
      return "the spindle stopped turning, so the controller stopped the thread";
    // Must stay an empty string: formatControllerError reads the first character without testing
    // the pointer.
    default:
      return "";
  }
}

// With the text "Arm failed", code 400 gives "Arm failed — the controller could not arm (code
// 400)", code 999 gives "Arm failed (code 999)", and code 0 leaves "Arm failed" as it was.
std::string formatControllerError(const std::string& text, int32_t code) {
  std::string out = text;
  // The cast only serves the lookup. A code of -1 becomes 4294967295, which matches no case, while
  // the number appended below is still the signed -1.
  const char* explained = errorCodeText(static_cast<uint32_t>(code));
  if (*explained != '\0') {
    out += " — ";
    out += explained;
  }
  if (code != 0) out += " (code " + std::to_string(code) + ")";
  return out;
}

}  // namespace bxtarvik
