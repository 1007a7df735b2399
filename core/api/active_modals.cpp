// The text of the active modal codes: one code per modal group, in a fixed
// group order, for the host's status line.

#include <string>

#include "bxcore/interp_api.h"
#include "interp/interp.h"

namespace {

// Turns the interpreter's state into a line such as "G1 G17 G90". modal_text asks for the groups
// one after another and append joins the codes with single spaces; an empty code adds neither text
// nor a space. The exported call builds the whole line under the state lock, so the codes belong
// to one moment, and gives an empty string for a null interpreter or an exception.
void append(std::string& text, const std::string& code) {
  if (code.empty()) return;
  if (!text.empty()) text += ' ';
  text += code;
}

// Out-of-range values name no code.
const char* pick(int value, std::initializer_list<const char*> codes) {
  if (value < 0 || static_cast<size_t>(value) >= codes.size()) return "";
  return codes.begin()[value];
}

std::string motion_code(const BxInterpState& s) {
  switch (s.motion_mode) {
    case kBxMotionNone:
      return "G80";
    case kBxMotionRapid:
      return "G0";
    case kBxMotionFeed:
      return "G1";
    case kBxMotionCw:
      return "G2";
    case kBxMotionCcw:
      return "G3";
    case kBxMotionProbeToward:
      return "G38.2";
    case kBxMotionProbeAway:
      return "G38.4";
    case kBxMotionThread:
      return "G33";
    default:
      break;
  }
  // Modes in this range share one rule: the number comes from canned_code, so 81 gives G81.
  if (s.motion_mode >= kBxMotionCanned && s.motion_mode <= 10) {
    std::string code = "G";  // appended, not "G" + ...: g++ 12 warns falsely on that form
    return code += std::to_string(s.canned_code);
  }
  return "";
}

std::string modal_text(const BxInterpState& s) {
  static const char* const kWorkSystems[] = {"G54", "G55",   "G56",   "G57",  "G58",
                                             "G59", "G59.1", "G59.2", "G59.3"};
  std::string text;
  append(text, motion_code(s));
  append(text, pick(s.plane, {"G17", "G18", "G19"}));
  // Two-way groups have no empty case: here 0 reads as G90 and any other value as G91.
  append(text, s.distance_mode == 0 ? "G90" : "G91");
  append(text, s.arc_distance_mode == 1 ? "G90.1" : "G91.1");
  append(text, pick(s.feed_mode, {"G94", "G93", "G95"}));
  append(text, s.units == Inches ? "G20" : "G21");
  append(text, pick(s.cutter_comp, {"G40", "G41", "G42"}));
  append(text, s.tlo_mode != 0 ? "G43" : "G49");
  // The index counts from 0, so 6 gives G59.1. Out of range falls back to G54 rather than dropping
  // the group as pick does.
  append(text, s.active_wcs >= 0 && s.active_wcs <= 8 ? kWorkSystems[s.active_wcs] : "G54");
  append(text, pick(s.path_mode, {"G61", "G61.1", "G64"}));
  append(text, pick(s.spindle_dir, {"M3", "M4", "M5"}));
  // With flood and mist both on, only M8 is shown.
  append(text, s.flood ? "M8" : s.mist ? "M7" : "M9");
  return text;
}

}  // namespace

std::string bxAPI_active_modals(BxInterp* interp) {
  if (!interp) return std::string();
  try {
    return interp->with_state_locked([&] { return modal_text(interp->state()); });
  } catch (...) {
    return std::string();
  }
}
