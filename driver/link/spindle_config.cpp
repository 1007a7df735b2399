// The card's spindles: the profile's spindle records become SET_SPINDLE_CFG,
// the per-spindle runtime state the stream commands them with, and the
// capability bits the planner learns (among them whether spindle 0 can be
// reversed for rigid tapping).

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "link/controller.h"
#include "wire/config_messages.h"

namespace bxtarvik {

// The number goes out as the slot's kind. The match is exact, and 0 stands for any text not
// listed, which the download reports as unknown.
uint16_t spindleOutputKind(const SpindleRecord& s) {
  if (s.outputType == "0-10V") return 1;
  if (s.outputType == "+-10V") return 2;
  if (s.outputType == "ecatRpm") return 3;
  if (s.outputType == "ecatCounts") return 4;
  return 0;
}

// Works in four steps: settle the spindle list and which entry is the laser, turn each usable
// record into a message slot and a runtime entry, send the message, then log the result and tell
// the planner its capability bits. A record's index is its spindle number throughout, so a record
// that is skipped keeps its place and leaves its slot at the defaults.
bool BxTarvikController::downloadSpindleConfig() {
  double plannerMax = 0, plannerMin = 0;
  if (planner_ != nullptr) bx_tp_spindle_rpm_range(planner_, &plannerMax, &plannerMin);
  spindles = config_.spindles;
  laserSpindle = -1;
  const bool analogLaser = config_.laserKind == "dac";
  if (!config_.spindlesPresent) {
    spindles.clear();
    SpindleRecord s;
    // Without a spindle list an analog laser still needs an output, so it gets a record of its own
    // as spindle 0.
    if (analogLaser) {
      s.outputType = "0-10V";
      s.channel = config_.laserChannel;
      laserSpindle = 0;
    }
    if (!s.outputType.empty() && s.outputType != "none") spindles.push_back(s);
  } else if (analogLaser) {
    for (size_t i = 0; i < spindles.size(); ++i) {
      if (spindles[i].outputType == "0-10V" && spindles[i].channel == config_.laserChannel) {
        laserSpindle = static_cast<int>(i);
        break;
      }
    }
    if (laserSpindle < 0) {
      logError(23018, "laser output disabled: no 0-10V spindle on DAC channel " +
                          std::to_string(config_.laserChannel) + " in the Spindles list");
      // This changes the controller's own configuration, so a later download no longer sees an
      // analog laser unless the setting is loaded again.
      config_.laserKind.clear();
    }
  }
  // Cut before the loop, as the index goes straight into the message slots and the runtime
  // entries.
  if (spindles.size() > 12) spindles.resize(12);

  SpindleConfig message;
  spindleRuntime.fill(SpindleRuntime{});
  spindle0Outputs = {0xFFFF, 0xFFFF, 0xFFFF};
  uint64_t used = 0;
  int last = -1;
  for (size_t index = 0; index < spindles.size(); ++index) {
    const int n = static_cast<int>(index);
    const SpindleRecord& s = spindles[index];
    if (s.outputType.empty() || s.outputType == "none") continue;
    const uint16_t kind = spindleOutputKind(s);
    if (kind == 0) {
      logError(23012, "spindle " + std::to_string(n) + ": unknown output type '" + s.outputType +
                          "' — left undefined");
      continue;
    }
    // The laser is commanded in percent, hence 100. Spindle 0 takes its maximum from the planner
    // and not from its record; the others use their own.
    const double maximum = n == laserSpindle ? 100.0 : n == 0 ? plannerMax : s.maxRpm;
    float scale = 0;
    if (kind == 1 || kind == 2) {
      // Volts for each rpm: a maximum of 5000 gives 0.002, so 2500 rpm becomes 5 V. For the laser
      // it is 0.1 V for each percent.
      scale = maximum > 0 ? static_cast<float>(10.0 / maximum) : 0.0f;
    } else if (kind == 3) {
      scale = 1.0f;
    } else {
      // Counts per second for each rpm: 6000 counts per revolution give 100.
      scale = static_cast<float>(s.ecatCountsPerRev / 60.0);
    }
    // Written as a negation so that a NaN scale is refused too.
    if (!(scale > 0)) {
      logError(23013,
               n == 0
                   ? std::string("spindle 0: no max RPM — set its Max RPM on the Spindles/Threading/Tap tab")
                   : "spindle " + std::to_string(n) + ": no max RPM / counts per rev — left undefined");
      continue;
    }
    const bool encoder = s.feedbackSource == "encoder";
    const bool feedback = encoder && s.feedbackCountsPerRev > 0;
    if (encoder && !feedback)
      logError(23014,
               "spindle " + std::to_string(n) + ": encoder feedback needs counts per rev — feedback off");
    // Only reported: the slot below still gets feedback, with the time raised to 1 ms.
    if (feedback && s.feedbackSampleMs < 1)
      logError(23015, "spindle " + std::to_string(n) + ": RPM sample time must be > 0");
    std::array<uint16_t, 3> outputs;
    if (n == 0) {
      // Spindle 0 finds its pins through the signal bindings; the others name theirs in the
      // record.
      outputs = {outputPinForSignal("Spindle On", nullptr), outputPinForSignal("Spindle Fwd", nullptr),
                 outputPinForSignal("Spindle Rev", nullptr)};
    } else {
      outputs = {outputPinNumber(s.outputOn), outputPinNumber(s.outputCw), outputPinNumber(s.outputCcw)};
    }
    bool shared = false;
    for (const uint16_t o : outputs) {
      // Pins from 64 up have no bit in the mask, and shifting by that much would be undefined.
      if (o == 0xFFFF || o >= 64) continue;
      if (used & (1ull << o)) shared = true;
      used |= 1ull << o;
    }
    // The later spindle loses all three of its outputs; the one that claimed the pin first keeps
    // its own. Speed output and feedback are still configured.
    if (shared) {
      logError(23016, "spindle " + std::to_string(n) +
                          ": an ON/CW/CCW output is shared with another spindle — outputs not sent");
      outputs = {0xFFFF, 0xFFFF, 0xFFFF};
    }
    SpindleSlot& slot = message.slots[index];
    slot.kind = kind;
    slot.device = static_cast<uint16_t>(s.device);
    slot.channel = static_cast<uint16_t>(s.channel);
    slot.scale = scale;
    slot.feedback = feedback;
    if (feedback) {
      slot.feedbackIndex = static_cast<uint16_t>(s.feedbackIndex);
      slot.countsPerRev = static_cast<uint32_t>(s.feedbackCountsPerRev);
      slot.sampleMs = static_cast<uint32_t>(std::max(1, s.feedbackSampleMs));
    }
    slot.outputs = outputs;
    if (n == 0) spindle0Outputs = outputs;
    SpindleRuntime& rt = spindleRuntime[index];
    rt.configured = true;
    rt.maxRpm = maximum;
    rt.minRpm = n == laserSpindle ? 0.0 : n == 0 ? plannerMin : s.minRpm;
    // The pins of spindle 0 are kept in spindle0Outputs instead, and its runtime entry stays at
    // the defaults.
    if (n > 0) {
      rt.on = outputs[0];
      rt.cw = outputs[1];
      rt.ccw = outputs[2];
    }
    rt.reversed = s.reversed;
    rt.laser = n == laserSpindle;
    rt.feedback = feedback;
    last = n;
  }
  // The count reaches to the last configured spindle, gaps included: with only 0 and 3 configured
  // it is 4. It is at least 1 even when nothing is configured.
  spindleCount = std::max(1, last + 1);
  message.count = static_cast<uint16_t>(spindleCount);
  uint8_t bytes[kSpindleConfigBytes];
  encodeSpindleConfig(message, bytes);
  const bool accepted = session.sendSpindleConfig(bytes, 1000);
  checkAnalogSharing();

  if (accepted) {
    std::string text = "spindle configuration downloaded: ";
    bool any = false;
    for (int n = 0; n < spindleCount; ++n) {
      const SpindleRuntime& rt = spindleRuntime[static_cast<size_t>(n)];
      if (!rt.configured) continue;
      char piece[160];
      std::snprintf(piece, sizeof piece, "%s#%d %s%s max %.0f%s", any ? ", " : "", n,
                    spindles[static_cast<size_t>(n)].outputType.c_str(), rt.feedback ? " +encoder" : "",
                    rt.maxRpm, rt.laser ? " (laser)" : "");
      text += piece;
      any = true;
      if (BxIO* catalogue = io()) {
        char key[32];
        std::snprintf(key, sizeof key, "spindle%d.max", n);
        bxAPI_io_diag_set(catalogue, key, rt.maxRpm);
      }
    }
    if (!any) text += "no spindles";
    logInfo(text);
  }

  // Bit 8 stands for an accepted download, and the others build on it: 1 for encoder feedback on a
  // spindle 0 that is no laser, 4 for a master motor on axis 0, 1 or 2, and 2 for a master on axis
  // 2 with a reversible spindle. With all of these met the planner gets 15.
  int caps = accepted ? 8 : 0;
  const SpindleRuntime& first = spindleRuntime[0];
  if (accepted && first.configured && first.feedback && !first.laser) {
    caps |= 1;
    bool zAxis = false;
    const int entries = planner_ != nullptr ? bxAPI_tp_motor_map_count(planner_) : 0;
    for (int i = 0; i < entries; ++i) {
      BxMotorMap entry;
      if (!bxAPI_tp_motor_map_get(planner_, i, &entry) || !entry.is_master) continue;
      if (entry.axis_idx >= 0 && entry.axis_idx <= 2) caps |= 4;
      if (entry.axis_idx == 2) zAxis = true;
    }
    // A 0-10V signal has no sign, so direction needs both the forward and the reverse output.
    // Other output kinds count as reversible without them.
    const bool reversible = !(!spindles.empty() && spindleOutputKind(spindles[0]) == 1 &&
                              (spindle0Outputs[1] == 0xFFFF || spindle0Outputs[2] == 0xFFFF));
    if (zAxis && reversible) caps |= 2;
    if (!reversible) {
      logWarn(
          23017,
          "rigid tapping unavailable: bind both Spindle Fwd and Spindle Rev to outputs on this board — the "
          "controller reverses the spindle through them at the bottom of the hole");
    }
  }
  // Also done after a refused download, with 0, so the planner is not told of abilities the card
  // has not accepted.
  if (planner_ != nullptr) bx_tp_set_spindle_caps(planner_, caps);
  return accepted;
}

double BxTarvikController::analogOutputValue(int channel) const {
  for (const MotorRecord& m : config_.axes) {
    if (m.motor >= 0 && m.motor < cardInfo.motorCount && m.outputType == 2 && m.outputId == channel)
      return NAN;
  }
  // Falls back on the profile's records while no working list has been built.
  const std::vector<SpindleRecord>& list = !spindles.empty() ? spindles : config_.spindles;
  for (int n = 0; n <= 11 && n < spindleCount && n < static_cast<int>(list.size()); ++n) {
    const SpindleRecord& s = list[static_cast<size_t>(n)];
    if (s.channel != channel || (s.outputType != "+-10V" && s.outputType != "0-10V")) continue;
    const SpindleRuntime& rt = spindleRuntime[static_cast<size_t>(n)];
    const double v = spindleCommand[static_cast<size_t>(n)];
    // A laser at 45 percent gives 4.5 V; a spindle at 1500 of 6000 rpm gives 2.5 V. A maximum of 0
    // gives 0 V and no division.
    double volts = rt.laser ? v / 10.0 : (rt.maxRpm > 0 ? v * 10.0 / rt.maxRpm : 0.0);
    if (s.outputType == "0-10V") volts = std::fabs(volts);
    // Tested before the clamp, which would let a NaN through.
    if (!std::isfinite(volts)) return 0.0;
    return std::clamp(volts, -10.0, 10.0);
  }
  // NaN tells a channel with no spindle on it from one that is commanded to 0 V.
  return NAN;
}

}  // namespace bxtarvik
