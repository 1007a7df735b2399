// What every motion packet says besides positions: the card's output words,
// the spindle commands, the laser power (in the LASER_PWM block or in each
// vector), the laser test pulse, and the log lines that follow them; and the
// spindle speeds and laser state the card reports back. Worker thread only.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "controller/controller.h"
#include "controller/stream_worker.h"
#include "platform/clock.h"
#include "wire/motion_packet_fields.h"

namespace bxtarvik {

namespace {

// Least time between two log lines about a running spindle's speed: 200 ms in nanoseconds.
constexpr int64_t kSpindleLogNs = 200'000'000;

double finiteOr0(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

// Packs the output points into two 32-bit words, so point 37 becomes bit 5 of word 1. Points
// outside 0 to 63 have no place in the words and are skipped.
void StreamWorker::fillOutputWords(uint8_t* buffer) {
  std::array<uint32_t, 2> words{};
  for (const PointRef& p : controller_.ioPoints().outputs()) {
    if (p.index < 0 || p.index >= 64) continue;
    const double v = bxAPI_io_read(p.handle);
    if (!(v == 0.0)) words[static_cast<size_t>(p.index / 32)] |= 1u << (p.index % 32);  // NaN counts as on
  }
  setPacketOutputs(buffer, words);
}

double StreamWorker::laserValue(int count) const {
  const DriverConfig& c = controller_.config();
  if (c.laserKind == LaserKind::None) return 0.0;
  double pct = 0.0;
  if (count > 0) {
    double sum = 0.0;
    for (int i = 0; i < count; ++i) sum += finiteOr0(records_[static_cast<size_t>(i)].output_ratio);
    pct = sum / count * 100.0;
  }
  // The minimum applies to positive power alone, so that zero stays off and isn't raised to it.
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
  // not allow.
  if (pct > 0) pct = std::clamp(pct, c.laserMinPct, std::max(c.laserMinPct, c.laserMaxPct));
  // Inversion follows the limits: 30 percent becomes 70, and off becomes 100. A laser kind of None
  // has already returned a plain 0.
  if (c.laserInvert) pct = 100.0 - pct;
  return finiteOr0(pct);
}

// Fills one of two forms of the block. The plain form carries the averaged power itself; the
// extended one carries the limits, the state flags and the test pulse, and leaves pct unused.
void StreamWorker::fillLaserBlock(LaserPwm& block, double pct) {
  const DriverConfig& c = controller_.config();
  block.frequencyHz = static_cast<float>(finiteOr0(c.laserFreqHz));
  if (!laserExtended) {
    block.flags = 1;
    block.percent = static_cast<float>(pct);
    return;
  }
  double rpm = 0.0;
  // Direction 2 means stopped, as in fillSpindleCommands. Without a planner it stays 2 and the
  // flag with value 1 stays clear.
  int32_t dir = 2;
  if (BxTP* planner = controller_.planner()) bx_tp_spindle_command(planner, 0, &rpm, &dir);
  uint32_t flags = 2;
  if (dir != 2) flags |= 1;
  if (c.laserInvert) flags |= 4;
  block.minPercent = static_cast<float>(finiteOr0(c.laserMinPct));
  block.maxPercent = static_cast<float>(finiteOr0(c.laserMaxPct));
  block.flags = flags;
  fillLaserTestPulse(block);
}

// Turns a request on the pulse-length point into flag 8 on three successive packets. The request
// is read again only once those are used up, so one written meanwhile waits for its turn.
void StreamWorker::fillLaserTestPulse(LaserPwm& block) {
  void* msHandle = controller_.ioPoints().laser()[0];
  const double ms = msHandle != nullptr ? finiteOr0(bxAPI_io_read(msHandle)) : 0.0;
  if (ms > 0 && laserPulsePackets_ == 0) {
    laserPulseMs_ = static_cast<uint16_t>(std::clamp(ms, 1.0, 2000.0));
    void* pctHandle = controller_.ioPoints().laser()[1];
    const double pct = pctHandle != nullptr ? finiteOr0(bxAPI_io_read(pctHandle)) : 0.0;
    laserPulsePct_ = static_cast<float>(std::clamp(pct, 0.0, 100.0));
    laserPulsePackets_ = 3;
    // Clearing the point consumes the request; otherwise the same pulse would start again after
    // the third packet.
    bxAPI_io_write(msHandle, 0.0);
    char text[80];
    std::snprintf(text, sizeof text, "laser test pulse: %u ms at %.0f %%",
                  static_cast<unsigned>(laserPulseMs_), static_cast<double>(laserPulsePct_));
    controller_.logInfo(text);
  }
  // The last pulse's length and power stay in the block after it has ended; the flag below is what
  // marks a packet as asking for a pulse.
  block.pulseMs = laserPulseMs_;
  block.percent = laserPulsePct_;
  if (laserPulsePackets_ > 0) {
    block.flags |= 8u;
    --laserPulsePackets_;
  }
}

// Publishes the state word and duty, then warns about each hold-off bit that has newly come on.
// Bits 4 to 6 mean "not OK" when set, so 0x20 names "Laser Flow OK". Remembering the bits keeps a
// lasting condition from being logged at every report.
void StreamWorker::publishLaserState(uint32_t state, float duty) {
  const std::array<void*, 4>& laser = controller_.ioPoints().laser();
  if (laser[2] != nullptr) bxAPI_io_write(laser[2], static_cast<double>(state));
  if (laser[3] != nullptr && std::isfinite(duty)) bxAPI_io_write(laser[3], static_cast<double>(duty));
  static const char* const kNames[3] = {"Laser Ready", "Laser Flow OK", "Laser Door Closed"};
  const uint32_t bits = state & 0x70u;
  for (int b = 4; b <= 6; ++b) {
    const uint32_t bit = 1u << b;
    if ((bits & bit) != 0 && (laserStateBits_ & bit) == 0)
      controller_.logWarn(
          26009, std::string("laser held off by the controller: \"") + kNames[b - 4] + "\" is not OK");
  }
  laserStateBits_ = bits;
}

// Works out a signed command for each spindle, writes it to the packet and stores it for
// analogOutputValue. The sign is the direction, and laserPct is used as it is for the laser
// spindle.
void StreamWorker::fillSpindleCommands(uint8_t* buffer, double laserPct) {
  double rpm = 0.0;
  int32_t dir = 2;
  double override = 1.0;
  BxTP* planner = controller_.planner();
  if (planner != nullptr) {
    bx_tp_spindle_command(planner, 0, &rpm, &dir);
    override = bxAPI_tp_get_spindle_override(planner);
  }
  // When disarmed or in a safety fault the loop still runs, so that zeros are written and the
  // direction outputs of the other spindles are cleared.
  const bool live = controller_.isArmed() && !controller_.hasSafetyFault();
  const int count = std::min(controller_.spindleCount, 12);
  BxIO* io = controller_.io();
  for (int j = 0; j < count; ++j) {
    const auto i = static_cast<size_t>(j);
    const SpindleRuntime& rt = controller_.spindleRuntime[i];
    double v = 0.0;
    if (live && rt.configured) {
      if (rt.laser) {
        v = laserPct;
      } else if (j == 0) {
        if (dir != 2 && rpm > 0) {
          // The override applies before the limits, and the maximum comes last so that it wins.
          // 10000 rpm at 1.2 with a 10000 maximum stays 10000; 500 at 0.5 with a 300 minimum
          // becomes 300.
          v = std::max(rt.minRpm, override * rpm);
          if (rt.maxRpm > 0) v = std::min(rt.maxRpm, v);
          if (dir == 1) v = -v;
        }
      } else {
        void* enable = controller_.ioPoints().auxSpindleEnable()[i];
        void* command = controller_.ioPoints().auxSpindleCommand()[i];
        // A spindle above 0 turns only when both its points exist and its enable reads nonzero.
        if (enable != nullptr && command != nullptr && bxAPI_io_read(enable) != 0) {
          v = std::clamp(finiteOr0(bxAPI_io_read(command)), -rt.maxRpm, rt.maxRpm);
          // A small command is raised to the minimum speed with its sign kept, while an exact 0
          // still means stop.
          if (v != 0 && std::fabs(v) < rt.minRpm) v = std::copysign(rt.minRpm, v);
        }
      }
      if (rt.reversed) v = -v;
    }
    v = finiteOr0(v);
    // Runs after the reversal, so CW and CCW follow the final sign. Spindle 0 and a laser have no
    // direction bits set here.
    if (j > 0 && rt.configured && !rt.laser) {
      setPacketOutputBit(buffer, rt.on, v != 0);
      setPacketOutputBit(buffer, rt.cw, v > 0);
      setPacketOutputBit(buffer, rt.ccw, v < 0);
    }
    setPacketSpindle(buffer, j, static_cast<float>(v));
    controller_.spindleCommand[i] = v;
    if (j == 0) spindle0Command_ = v;
    if (j > 0 && rt.configured && io != nullptr) bxAPI_io_diag_set(io, spindleCmdKeys_[i].data(), v);
  }
}

// Reads the values back from the finished packet, so the log shows what the packet holds. Outputs
// are logged on the first call and at each change.
void StreamWorker::logOutputsAndSpindles(const uint8_t* buffer) {
  const std::array<uint32_t, 2> words = packetOutputs(buffer);
  if (!outputsLogged_ || words[0] != loggedOutputs_[0] || words[1] != loggedOutputs_[1]) {
    outputsLogged_ = true;
    loggedOutputs_ = {words[0], words[1]};
    char text[64];
    std::snprintf(text, sizeof text, "outputs: DO 0x%08X 0x%08X", words[0], words[1]);
    controller_.log().log(kLogInfo, 0, text, true);
  }
  const int count = std::min(controller_.spindleCount, 12);
  const int64_t now = clock_.nowNs();
  for (int j = 0; j < count; ++j) {
    const auto i = static_cast<size_t>(j);
    const float value = packetSpindle(buffer, j);
    const float last = loggedSpindle_[i];
    if (value == last) continue;
    // Starting and stopping are logged at once; a mere speed change waits until 200 ms have passed
    // since the last one. A skipped value isn't remembered, so the speed a ramp ends on still
    // differs and is logged by a later packet.
    if ((value == 0) == (last == 0) && now - loggedSpindleNs_[i] < kSpindleLogNs) continue;
    loggedSpindle_[i] = value;
    loggedSpindleNs_[i] = now;
    const SpindleRuntime& rt = controller_.spindleRuntime[i];
    if (!rt.configured) continue;
    const bool analog = i < controller_.spindles.size() && isAnalogSpindle(controller_.spindles[i].output);
    char text[128];
    if (rt.laser) {
      std::snprintf(text, sizeof text, "spindle %d (laser): %.1f %% = %.2f V", j, static_cast<double>(value),
                    static_cast<double>(value) / 10.0);
    } else if (analog && rt.maxRpm > 0) {
      std::snprintf(text, sizeof text, "spindle %d: %.0f rpm = %.2f V (max %.0f rpm)", j,
                    static_cast<double>(value), static_cast<double>(value) * 10.0 / rt.maxRpm, rt.maxRpm);
    } else {
      std::snprintf(text, sizeof text, "spindle %d: %.0f rpm", j, static_cast<double>(value));
    }
    controller_.log().log(kLogInfo, 0, text, true);
  }
}

// Passes the card's measured speeds on: to the diagnostic keys for each configured spindle, to the
// "actual" points for those above 0, and to the planner for spindle 0.
void StreamWorker::publishSpindleSpeeds(const SystemStatus& s) {
  BxIO* io = controller_.io();
  const int count = std::min(controller_.spindleCount, 12);
  for (int j = 0; j < count; ++j) {
    const auto i = static_cast<size_t>(j);
    if (!controller_.spindleRuntime[i].configured) continue;
    const float rpm = s.spindleRpm[i];
    // A non-finite reading is dropped, so the last published speed stays.
    if (!std::isfinite(rpm)) continue;
    if (io != nullptr) bxAPI_io_diag_set(io, spindleRpmKeys_[i].data(), static_cast<double>(rpm));
    if (j > 0) {
      if (void* actual = controller_.ioPoints().auxSpindleActual()[i])
        bxAPI_io_write(actual, static_cast<double>(rpm));
      continue;
    }
    spindle0Actual_ = rpm;
    // The planner is told a speed only when spindle 0 has encoder feedback.
    if (controller_.spindleRuntime[0].feedback) {
      if (BxTP* planner = controller_.planner())
        bx_tp_set_spindle_actual_rpm(planner, 0, static_cast<double>(rpm));
    }
  }
}

}  // namespace bxtarvik
