// The card's own input and output words from the resolved bindings.

#include "link/card_input_words.h"

#include "link/card_io_points.h"
#include "link/logger.h"

namespace bxtarvik {
namespace {

// The first resolved binding of signal whose pin is one of the board's
// inputs; false when none.
bool boardInputWord(const std::vector<BindingRecord>& bindings, const BoardInfo& board,
                    const std::string& signal, uint16_t* word, std::string* shortName) {
  // Earlier bindings win. One that is unresolved, or whose pin is not among the board's inputs,
  // does not end the search; a later binding of the same signal can still supply the word.
  for (const BindingRecord& b : bindings) {
    if (!b.resolved || b.signal != signal) continue;
    for (const IoPoint& p : board.inputs) {
      // The word is the input number with bit 15 set for active-low: input 5 gives 0x0005, or
      // 0x8005 when active-low.
      if (p.shortName != b.pin) continue;
      *word = static_cast<uint16_t>(p.index | (b.activeLow ? 0x8000 : 0));
      *shortName = p.shortName;
      return true;
    }
  }
  return false;
}

}  // namespace

ProbeInputs planProbeInputs(const std::vector<BindingRecord>& bindings, const BoardInfo& board) {
  ProbeInputs probes;
  for (int k = 0; k < 4; ++k) {
    const std::string signal = k == 0 ? "Probe" : "Probe " + std::to_string(k);
    // 0xFFFF marks a slot without an input. The catalogue's input numbers end at 95, so a real
    // word is at most 0x805F and cannot be mistaken for it.
    uint16_t word = 0xFFFF;
    std::string name;
    if (boardInputWord(bindings, board, signal, &word, &name)) {
      probes.resolved.push_back("PROBE input resolved: " + signal + " = " + name +
                                ((word & 0x8000) ? " (active-low)" : ""));
    } else {
      word = 0xFFFF;
    }
    probes.words[static_cast<size_t>(k)] = word;
  }
  return probes;
}

// Works on a copy of the records and sets only the fields for which a binding is found; the others
// keep the values they came with.
AxisSwitchWords planAxisSwitches(const std::vector<MotorRecord>& axes, const std::vector<int>& axisOfMotor,
                                 const std::vector<BindingRecord>& bindings, const BoardInfo& board) {
  AxisSwitchWords out;
  out.axes = axes;
  static const char kLetters[] = "XYZABCUVW";
  auto note = [&](const std::string& item) { out.summary += (out.summary.empty() ? "" : ", ") + item; };
  for (MotorRecord& r : out.axes) {
    const int m = r.motor;
    if (m < 0 || m > 63) continue;
    const std::string enableSignal = "Motor " + std::to_string(m) + " Enable";
    for (const BindingRecord& b : bindings) {
      if (!b.resolved || enableSignal != b.signal || board.name != b.device) continue;
      const uint16_t n = outputPinNumber(board, b.pin);
      // outputPinNumber gives 0xFFFF for a pin that is not one of the board's outputs, so that
      // case is refused here as well.
      if (n > 31 || b.activeLow) {
        out.refusals.push_back(
            {kLogError, 23020,
             "'" + enableSignal + "' on " + b.pin +
                 ": the controller switches a motor's enable itself only on outputs 0-31, active-high - "
                 "pick one of those, or use the machine's 'Enable' instead"});
      } else {
        r.ampEnable = n;
        note("motor " + std::to_string(m) + " enable " + b.pin);
      }
      // The first resolved enable binding on this board decides, even when it was refused; a later
      // one is not tried.
      break;
    }
    // A motor number past the end of the list counts as having no axis. Such motors keep the
    // enable set above but skip all the switch lookups, their own "Motor n Home" included.
    const int axis = m < static_cast<int>(axisOfMotor.size()) ? axisOfMotor[static_cast<size_t>(m)] : -1;
    if (axis < 0 || axis > 8) continue;
    const std::string letter(1, kLetters[axis]);
    struct Switch {
      std::string signal;
      const char* tag;
      int32_t* field;
    };
    const Switch switches[] = {{letter + " Home", "home", &r.homeSensor},
                               {"Limit " + letter + " -", "limit-", &r.limitLo},
                               {"Limit " + letter + " +", "limit+", &r.limitHi}};
    for (const Switch& s : switches) {
      uint16_t word = 0;
      std::string name;
      if (!boardInputWord(bindings, board, s.signal, &word, &name)) continue;
      *s.field = word;
      note(letter + " " + s.tag + " " + name);
    }
    uint16_t word = 0;
    std::string name;
    // Runs after the axis switches so that a motor's own home input replaces the axis one. Two
    // motors on Y share "Y Home" unless either has its own; the summary then lists both.
    if (boardInputWord(bindings, board, "Motor " + std::to_string(m) + " Home", &word, &name)) {
      r.homeSensor = word;
      note("motor " + std::to_string(m) + " home " + name);
    }
  }
  return out;
}

}  // namespace bxtarvik
