// The card's spindles: the profile's spindle records become SET_SPINDLE_CFG,
// the per-spindle runtime state the stream commands them with, and the
// capability bits the planner learns (among them whether spindle 0 can be
// reversed for rigid tapping). Planning is pure; the controller's part below
// resolves the pins, sends, logs and publishes.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bx_diag_keys.h"
#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "controller/controller.h"
#include "link/spindle_plan.h"
#include "wire/config_messages.h"

namespace bxtarvik {
namespace {

std::string spindleName(int n) { return "spindle " + std::to_string(n); }

// The records in use: the profile's list, or without one a 0-10V spindle for
// an analog laser; and which of them the analog laser drives.
void chooseSpindles(const SpindleSettings& settings, LaserKind laserKind, int laserChannel,
                    SpindlePlan& plan) {
  const bool analogLaser = laserKind == LaserKind::Dac;
  plan.spindles = settings.spindles;
  // An absent list and an empty one differ here: without a list an analog laser gets its own
  // record, while a list that is present but empty leaves the laser unmatched and ends in the
  // 23018 refusal below.
  if (!settings.spindlesPresent) {
    plan.spindles.clear();
    if (analogLaser) {
      // The record needs no max RPM: as the laser spindle it is planned on a 0 to 100 percent
      // scale.
      SpindleRecord s;
      s.output = SpindleOutputKind::Volts0To10;
      s.channel = laserChannel;
      plan.spindles.push_back(s);
      plan.laserSpindle = 0;
    }
  } else if (analogLaser) {
    // The first matching record wins; a later record on the same channel stays an ordinary
    // spindle.
    for (size_t i = 0; i < plan.spindles.size(); ++i) {
      if (plan.spindles[i].output == SpindleOutputKind::Volts0To10 &&
          plan.spindles[i].channel == laserChannel) {
        plan.laserSpindle = static_cast<int>(i);
        break;
      }
    }
    if (plan.laserSpindle < 0) {
      plan.laserDisabled = true;
      plan.refusals.push_back({23018, "laser output disabled: no 0-10V spindle on DAC channel " +
                                          std::to_string(laserChannel) + " in the Spindles list"});
    }
  }
  // The planning loop uses a record's position as its index into message.slots and runtime, so the
  // list may not be longer than kSpindleSlots.
  if (plan.spindles.size() > kSpindleSlots) plan.spindles.resize(kSpindleSlots);
}

// Returns the factor from a command to the output's own unit. For voltage outputs it is 10 V over
// the maximum: 24000 rpm gives about 0.000417 V per rpm, and a laser with maximum 100 gives 0.1 V
// per percent. The default case turns rpm into counts per second, so 6000 counts per rev gives
// 100. A result of 0 tells the caller that the record cannot be used.
float spindleScale(SpindleOutputKind kind, double maximum, const SpindleRecord& s) {
  switch (kind) {
    case SpindleOutputKind::Volts0To10:
    case SpindleOutputKind::VoltsPlusMinus10:
      return maximum > 0 ? static_cast<float>(10.0 / maximum) : 0.0f;
    case SpindleOutputKind::EcatRpm:
      return 1.0f;
    default:
      return static_cast<float>(s.ecatCountsPerRev / 60.0);
  }
}

}  // namespace

// Walks the records once and fills message slot and runtime entry at the record's own index. A
// record that is skipped or refused leaves its entries at their defaults and does not shift the
// ones after it, so spindle numbers always equal list positions. Problems are collected in
// plan.refusals for the caller to log; nothing is sent from here.
SpindlePlan planSpindleDownload(const SpindleSettings& settings, LaserKind laserKind, int laserChannel,
                                double plannerMaxRpm, double plannerMinRpm, const SpindleOutputPins& pins) {
  SpindlePlan plan;
  chooseSpindles(settings, laserKind, laserChannel, plan);
  std::vector<SpindleRefusal>& refuse = plan.refusals;
  // One bit per output pin claimed so far, across all spindles of this plan.
  uint64_t used = 0;
  int last = -1;
  for (size_t index = 0; index < plan.spindles.size(); ++index) {
    const int n = static_cast<int>(index);
    const SpindleRecord& s = plan.spindles[index];
    // An output of None is a deliberate gap in the list, so it is passed over without a refusal.
    if (s.output == SpindleOutputKind::None) continue;
    if (s.output == SpindleOutputKind::Unknown) {
      refuse.push_back(
          {23012, spindleName(n) + ": unknown output type '" + s.outputName + "' — left undefined"});
      continue;
    }
    const bool laser = n == plan.laserSpindle;
    // The laser test comes first, so a laser on spindle 0 is scaled to 100 percent and ignores the
    // planner's range. Otherwise spindle 0 takes its limits from the planner, and the other
    // spindles take them from their own records.
    const double maximum = laser ? 100.0 : n == 0 ? plannerMaxRpm : s.maxRpm;
    const float scale = spindleScale(s.output, maximum, s);
    // Written as a negation so that a NaN scale is refused along with zero and negative ones.
    if (!(scale > 0)) {
      refuse.push_back({23013, n == 0 ? std::string("spindle 0: no max RPM — set its Max RPM on the "
                                                    "Spindles/Threading/Tap tab")
                                      : spindleName(n) + ": no max RPM / counts per rev — left undefined"});
      continue;
    }
    const bool encoder = s.feedback == SpindleFeedbackSource::Encoder;
    // An encoder without counts per rev loses its feedback, but the spindle itself is still
    // configured.
    const bool feedback = encoder && s.feedbackCountsPerRev > 0;
    if (encoder && !feedback)
      refuse.push_back({23014, spindleName(n) + ": encoder feedback needs counts per rev — feedback off"});
    // This reports the bad sample time but keeps feedback on; the slot below then carries at least
    // 1 ms.
    if (feedback && s.feedbackSampleMs < 1)
      refuse.push_back({23015, spindleName(n) + ": RPM sample time must be > 0"});
    // The order is ON, CW, CCW throughout: the slot, the runtime pins and the reversal check in
    // spindleCaps all index by it.
    std::array<uint16_t, 3> outputs =
        n == 0 ? pins.spindle0Outputs()
               : std::array<uint16_t, 3>{pins.outputPin(s.outputOn), pins.outputPin(s.outputCw),
                                         pins.outputPin(s.outputCcw)};
    bool shared = false;
    for (const uint16_t o : outputs) {
      // Unbound outputs can't collide, and a pin of 64 or more has no bit in the mask; shifting by
      // that much would be undefined.
      if (o == kNoPin || o >= 64) continue;
      if (used & (1ull << o)) shared = true;
      used |= 1ull << o;
    }
    // The earlier spindle keeps its pins and this one gives up all three, even if just one
    // collides. It stays configured and still receives its speed command.
    if (shared) {
      refuse.push_back(
          {23016,
           spindleName(n) + ": an ON/CW/CCW output is shared with another spindle — outputs not sent"});
      outputs = {kNoPin, kNoPin, kNoPin};
    }
    SpindleSlot& slot = plan.message.slots[index];
    slot.kind = static_cast<uint16_t>(s.output);
    slot.device = static_cast<uint16_t>(s.device);
    slot.channel = static_cast<uint16_t>(s.channel);
    slot.scale = scale;
    slot.feedback = feedback;
    // Without feedback the index, counts and sample time keep the slot's defaults, and the
    // feedback field says not to use them.
    if (feedback) {
      slot.feedbackIndex = static_cast<uint16_t>(s.feedbackIndex);
      slot.countsPerRev = static_cast<uint32_t>(s.feedbackCountsPerRev);
      slot.sampleMs = static_cast<uint32_t>(std::max(1, s.feedbackSampleMs));
    }
    slot.outputs = outputs;
    // Kept apart from the runtime entry because spindleCaps needs it to judge whether spindle 0
    // can be reversed.
    if (n == 0) plan.spindle0Outputs = outputs;
    SpindleRuntime& rt = plan.runtime[index];
    rt.configured = true;
    rt.maxRpm = maximum;
    rt.minRpm = laser ? 0.0 : n == 0 ? plannerMinRpm : s.minRpm;
    // The stream sets direction bits from the runtime entry just for spindles above 0, so spindle
    // 0 gets no pins here.
    if (n > 0) {
      rt.on = outputs[0];
      rt.cw = outputs[1];
      rt.ccw = outputs[2];
    }
    rt.reversed = s.reversed;
    rt.laser = laser;
    rt.feedback = feedback;
    last = n;
  }
  // The count is the highest configured index plus one, not the number of configured spindles:
  // with 0 and 3 configured it is 4, and 1 and 2 travel as unconfigured slots. It is at least 1
  // even when nothing was configured.
  plan.spindleCount = std::max(1, last + 1);
  plan.message.count = static_cast<uint16_t>(plan.spindleCount);
  return plan;
}

// Builds the log line from the runtime entries, leaving out gaps in the numbering. The figure
// after "max" is rpm for a spindle and percent for the laser, which is why the laser is marked.
std::string spindleDownloadSummary(const SpindlePlan& plan) {
  std::string text = "spindle configuration downloaded: ";
  bool any = false;
  for (int n = 0; n < plan.spindleCount; ++n) {
    const SpindleRuntime& rt = plan.runtime[static_cast<size_t>(n)];
    if (!rt.configured) continue;
    char piece[160];
    std::snprintf(piece, sizeof piece, "%s#%d %s%s max %.0f%s", any ? ", " : "", n,
                  spindleOutputName(plan.spindles[static_cast<size_t>(n)].output),
                  rt.feedback ? " +encoder" : "", rt.maxRpm, rt.laser ? " (laser)" : "");
    text += piece;
    any = true;
  }
  if (!any) text += "no spindles";
  return text;
}

// Works out the planner's bits: 8 for an accepted configuration, 1 for a spindle 0 with encoder
// feedback, 4 when a master motor also drives X, Y or Z, and 2 when one drives Z and the spindle
// can turn back. With all of that true the result is 15. A laser, or no feedback on spindle 0,
// stops at 8; a refused download gives 0.
SpindleCaps spindleCaps(const SpindlePlan& plan, bool accepted, bool masterOnXyz, bool masterOnZ) {
  SpindleCaps caps;
  caps.bits = accepted ? 8 : 0;
  const SpindleRuntime& first = plan.runtime[0];
  if (!accepted || !first.configured || !first.feedback || first.laser) return caps;
  caps.bits |= 1;
  if (masterOnXyz) caps.bits |= 4;
  // A 0-10V spindle turns one way only unless both direction outputs are bound.
  caps.reversible = !(!plan.spindles.empty() && plan.spindles[0].output == SpindleOutputKind::Volts0To10 &&
                      (plan.spindle0Outputs[1] == kNoPin || plan.spindle0Outputs[2] == kNoPin));
  if (masterOnZ && caps.reversible) caps.bits |= 2;
  return caps;
}

namespace {

// Looks pins up on the controller's current board for the planning code. It keeps a reference to
// the controller, so it must not outlive it; downloadSpindleConfig uses a temporary for the one
// call.
class BoardSpindlePins final : public SpindleOutputPins {
 public:
  explicit BoardSpindlePins(const BxTarvikController& controller) : controller_(controller) {}
  std::array<uint16_t, 3> spindle0Outputs() const override {
    const BoardInfo& board = controller_.currentBoard();
    return {outputPinForSignal(controller_.io(), board, "Spindle On", nullptr),
            outputPinForSignal(controller_.io(), board, "Spindle Fwd", nullptr),
            outputPinForSignal(controller_.io(), board, "Spindle Rev", nullptr)};
  }
  uint16_t outputPin(const std::string& shortName) const override {
    return outputPinNumber(controller_.currentBoard(), shortName);
  }

 private:
  const BxTarvikController& controller_;
};

}  // namespace

// Plans, sends, then publishes the plan to the members that the stream worker and
// analogOutputValue read. Returns whether the card accepted the message; false also covers a send
// ended by a disable, in which case the previous spindle state is kept.
bool BxTarvikController::downloadSpindleConfig() {
  double plannerMax = 0, plannerMin = 0;
  // Without a planner both limits stay 0, so a voltage spindle 0 that isn't the laser is refused
  // for having no max RPM.
  if (planner_ != nullptr) bx_tp_spindle_rpm_range(planner_, &plannerMax, &plannerMin);
  SpindlePlan plan = planSpindleDownload(config_, config_.laserKind, config_.laserChannel, plannerMax,
                                         plannerMin, BoardSpindlePins(*this));
  for (const SpindleRefusal& refusal : plan.refusals) logError(refusal.code, refusal.text);
  // Turning the kind to None in the live configuration makes laserValue return 0 from here on.
  if (plan.laserDisabled) config_.laserKind = LaserKind::None;
  uint8_t bytes[kSpindleConfigBytes];
  encodeSpindleConfig(plan.message, bytes);
  const bool accepted = session.sendSpindleConfig(bytes, 1000);
  // Ended by a disable: the records in use stay, and the reload that sent
  // this runs again.
  if (session.endedByDisarm()) return false;
  // Published whether or not the card accepted the message; acceptance affects the maximum-speed
  // keys, the summary line and the capability bits.
  spindles = plan.spindles;
  laserSpindle = plan.laserSpindle;
  spindleRuntime = plan.runtime;
  spindle0Outputs = plan.spindle0Outputs;
  spindleCount = plan.spindleCount;
  checkAnalogSharing();

  if (accepted) {
    if (BxIO* catalogue = io()) {
      for (int n = 0; n < spindleCount; ++n) {
        const SpindleRuntime& rt = spindleRuntime[static_cast<size_t>(n)];
        if (!rt.configured) continue;
        char key[32];
        std::snprintf(key, sizeof key, bxdiag::kSpindleMaxFormat, n);
        bxAPI_io_diag_set(catalogue, key, rt.maxRpm);
      }
    }
    logInfo(spindleDownloadSummary(plan));
  }

  bool masterOnXyz = false, masterOnZ = false;
  const int entries = planner_ != nullptr ? bxAPI_tp_motor_map_count(planner_) : 0;
  for (int i = 0; i < entries; ++i) {
    BxMotorMap entry;
    // Only master entries count. Axis indices 0 to 2 are X, Y and Z, so a Z master sets both
    // flags.
    if (!bxAPI_tp_motor_map_get(planner_, i, &entry) || !entry.is_master) continue;
    if (entry.axis_idx >= 0 && entry.axis_idx <= 2) masterOnXyz = true;
    if (entry.axis_idx == 2) masterOnZ = true;
  }
  const SpindleCaps caps = spindleCaps(plan, accepted, masterOnXyz, masterOnZ);
  if (!caps.reversible) {
    logWarn(23017,
            "rigid tapping unavailable: bind both Spindle Fwd and Spindle Rev to outputs on this board — the "
            "controller reverses the spindle through them at the bottom of the hole");
  }
  // Also called after a refused download: the bits are then 0, which replaces those of an earlier
  // configuration.
  if (planner_ != nullptr) bx_tp_set_spindle_caps(planner_, caps.bits);
  return accepted;
}

// Gives the voltage a spindle or the laser puts on a DAC channel. NaN means that no spindle speaks
// for the channel, or that an analog motor owns it; motors are checked first and so take
// precedence.
double BxTarvikController::analogOutputValue(int channel) const {
  for (const MotorRecord& m : config_.axes) {
    if (m.motor >= 0 && m.motor < cardInfo.motorCount && m.outputType == MotorOutputKind::kAnalog &&
        m.outputId == channel)
      return NAN;
  }
  // Until a download has published its records, the configured list stands in for them.
  const std::vector<SpindleRecord>& list = !spindles.empty() ? spindles : config_.spindles;
  for (int n = 0; n <= 11 && n < spindleCount && n < static_cast<int>(list.size()); ++n) {
    const SpindleRecord& s = list[static_cast<size_t>(n)];
    if (s.channel != channel || !isAnalogSpindle(s.output)) continue;
    const SpindleRuntime& rt = spindleRuntime[static_cast<size_t>(n)];
    const double v = spindleCommand[static_cast<size_t>(n)];
    // The stored command is percent for the laser and signed rpm otherwise: 55 percent gives 5.5
    // V, and 12000 rpm of 24000 gives 5 V.
    double volts = rt.laser ? v / 10.0 : (rt.maxRpm > 0 ? v * 10.0 / rt.maxRpm : 0.0);
    // A 0-10V output can't express direction by sign, so a reverse command yields the same voltage
    // as a forward one.
    if (s.output == SpindleOutputKind::Volts0To10) volts = std::fabs(volts);
    // Zero rather than NaN, because NaN would tell the caller that the channel isn't a spindle's.
    if (!std::isfinite(volts)) return 0.0;
    return std::clamp(volts, -10.0, 10.0);
  }
  return NAN;
}

}  // namespace bxtarvik
