// THC on and off: the process lines the planner hands over in motion order,
// the checks and the THC_ON message, the card's answer, and the state step
// that gives Z back to the planner once the card's queue has drained.

#include "process/thc_control.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "bxcore/cutchart_api.h"
#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "bxcore/plasma_api.h"
#include "link/card_protocol.h"
#include "link/driver_config.h"
#include "process/plasma_unit.h"
#include "process/process_codes.h"
#include "process/serial_link.h"
#include "wire/cycle_messages.h"

namespace bxtarvik {
namespace {

// Drives torch height control through a state machine: a process line from the planner's update
// calls thcOn(), which checks the setup and sends THC_ON, and takeAnswer() then makes the state
// Active or Off. tick() moves the rest along: the answer limit, the loss of arming, and the
// release that drains the queue, aborts, waits for Z to stand still and syncs the planner. state_
// holds what the driver is doing, while cardMayRunThc_ remembers that the card could still be
// correcting after state_ has gone to Off. The same process lines and ticks also feed the serial
// plasma unit.
constexpr int64_t kAnswerLimitNs = 1'000'000'000;
// Counted from stampNs_, which thcOff() sets anew, so the drain gets its full second however long
// the cut was.
constexpr int64_t kDrainLimitNs = 1'000'000'000;
constexpr int kIdlePeriodsForEnd = 3;
constexpr int kQuietPeriods = 3;
// Counted in ticks, not nanoseconds: a Z motor that never reports standstill is handed back on the
// 100th settling tick.
constexpr int kSettleLimit = 100;
constexpr uint16_t kMotorMoving = 0x10;
constexpr uint32_t kResyncFlag = 0x08;
// These index statusRegisters_, so they must follow the order of the status register table: 3 is
// TargetVolts and 4 is ThcOn.
constexpr int kThcOnRegister = 4;
constexpr int kTargetVoltsRegister = 3;

// False for NaN, which is what readRegister() gives for a missing register, so a host without the
// screen registers does not block THC.
bool readsZero(double v) { return v == 0.0; }

}  // namespace

ThcControl::ThcControl(ThcPorts& ports, bx::platform::Clock& clock) : ports_(ports), clock_(clock) {}

ThcControl::~ThcControl() {
  // The saver thread works on this object's members and on ports_, so it must be joined before any
  // of them is destroyed.
  stopSettingsSaver();
  plasmaUnit_.reset();
}

void ThcControl::startPlasmaUnit() {
  const DriverConfig& config = ports_.config();
  if (!config.plasmaConsoleEnabled || plasmaUnit_) return;
  // With the last value forgotten, a positive amperage register is sent to the new unit on its
  // first service pass, even if the previous unit already had it.
  lastUnitAmps_ = 0;
  plasmaLineActive_ = false;
  BxTP* planner = ports_.planner();
  const std::string profile = planner != nullptr ? bxAPI_tp_config_path(planner) : "";
  plasmaUnit_ = std::make_unique<PlasmaUnit>(
      makeSerialLink(config.plasmaConsolePort, serialDevicePath(profile, config.plasmaConsolePort), clock_),
      config.plasmaConsoleAddress, clock_);
  plasmaUnit_->startThread();
}

void ThcControl::stopPlasmaUnit() { plasmaUnit_.reset(); }

void ThcControl::servicePlasmaUnit() {
  if (!plasmaUnit_) return;
  for (const PlasmaUnitMessage& m : plasmaUnit_->takeMessages()) {
    if (m.error) {
      ports_.logError(process_code::kPlasmaUnitError, m.text);
    } else {
      ports_.logInfo(m.text);
    }
  }
  const PlasmaUnitSnapshot s = plasmaUnit_->snapshot();
  // The order must match the unit registers in registerIo(), because values are paired with
  // handles by index alone. Arc time is turned into hours: 5400 s is published as 1.5.
  const double values[6] = {s.online ? 1.0 : 0.0,
                            s.remote ? 1.0 : 0.0,
                            s.appliedAmps,
                            s.appliedPsi,
                            static_cast<double>(s.faultCode),
                            s.arcSeconds / 3600.0};
  for (size_t i = 0; i < 6; ++i) bxAPI_io_write(unitRegisters_[i], values[i]);
  // A program plasma line that carries a current takes precedence: the amperage register is not
  // looked at until that line goes off.
  if (amperageRegister_ == nullptr || plasmaLineActive_) return;
  const double amps = bxAPI_io_read(amperageRegister_);
  // Only a change is sent, and NaN fails the first test. A register going 45, 0, 45 sends 45 once,
  // since the 0 does not overwrite lastUnitAmps_.
  if (amps > 0 && amps != lastUnitAmps_) {
    lastUnitAmps_ = amps;
    plasmaUnit_->setProcess(amps, 0, ports_.config().plasmaConsoleCutMode);
  }
}

BxPlasmaState* ThcControl::plasmaBlock() const {
  BxTP* planner = ports_.planner();
  return planner != nullptr ? bx_tp_plasma_block(planner) : nullptr;
}

double ThcControl::readRegister(const char* path) const {
  BxIO* io = ports_.io();
  void* handle = io != nullptr ? bxAPI_io_find_point_path(io, path, nullptr) : nullptr;
  // NaN marks a missing value, and callers rely on it failing every "> 0" test so that their
  // fallback is chosen.
  if (handle == nullptr) return std::numeric_limits<double>::quiet_NaN();
  const double v = bxAPI_io_read(handle);
  // A host may write infinity into a register: it counts as missing.
  return std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN();
}

void ThcControl::writeThcOn(double value) { bxAPI_io_write(statusRegisters_[kThcOnRegister], value); }

void ThcControl::onProcessLine(int channel, bool on) {
  if (ports_.planner() == nullptr) return;
  const BxPlasmaState* block = plasmaBlock();
  if (block == nullptr) return;
  const uint16_t event = on ? 20 : 21;
  const std::string name = processChannelName(channel);
  if (channel == 0) {
    if (!ports_.config().thcEnabled) {
      ports_.logInfo("process THC " + std::string(on ? "ENABLE" : "DISABLE") + " { " +
                     formatThcFields(block) + " }  [ignored: tarvik.thc.enabled is off]");
    } else if (on) {
      thcOn();
    } else {
      const ThcState s = state();
      // Off with cardMayRunThc_ set means THC was dropped without an abort, for instance after an
      // unanswered request. The release is still run then, so that the card gets its abort. After
      // a refusal the flag is clear and the line does nothing.
      if (s == ThcState::Requested || s == ThcState::Active || (s == ThcState::Off && cardMayRunThc()))
        thcOff(ports_.streamRunning(), "end of cut");
    }
    ports_.recordScopeEvent(event, 0, "THC");
    return;
  }
  if (channel == 2 && plasmaUnit_) {
    if (on) {
      const double amps = bx_plasma_amps(block);
      const double bar = bx_plasma_pressure(block);
      // A line without a current leaves the amperage register in charge.
      plasmaLineActive_ = amps > 0;
      // The program's pressure is in bar and the unit takes PSI: 5 bar becomes about 72.5.
      if (amps > 0) plasmaUnit_->setProcess(amps, bar * 14.5038, ports_.config().plasmaConsoleCutMode);
    } else {
      plasmaLineActive_ = false;
      // Resetting this lets the next servicePlasmaUnit() send a positive amperage register again,
      // even when its value has not changed during the cut.
      lastUnitAmps_ = 0;
      plasmaUnit_->cancelProcess();
    }
    ports_.recordScopeEvent(event, 0, "PLASMA");
    return;
  }
  std::string fields = channel == 1   ? formatLaserFields(block)
                       : channel == 2 ? formatPlasmaFields(block)
                                      : std::string("unknown channel");
  ports_.logInfo("process " + name + (on ? " ENABLE" : " DISABLE") + " { " + fields +
                 " }  [logged, no hardware I/O]");
  ports_.recordScopeEvent(event, 0, name.c_str());
}

void ThcControl::thcOn() {
  const ThcState s = state();
  if (s == ThcState::Requested || s == ThcState::Active) {
    ports_.logInfo("THC ON ignored: already on");
    return;
  }
  BxTP* planner = ports_.planner();
  const BxPlasmaState* block = plasmaBlock();
  if (planner == nullptr || block == nullptr) return;
  const DriverConfig& config = ports_.config();

  int zMotor = -1;
  int slaves = 0;
  // One bit for each master motor in the range 0 to 15 that is not on the height axis; motors 0
  // and 1 give 0x3. Slaves are left out.
  uint32_t mask = 0;
  double zFactor = 1.0;
  double zCounts = 1.0, zScale = 1.0;
  const int entries = bxAPI_tp_motor_map_count(planner);
  for (int i = 0; i < entries; ++i) {
    BxMotorMap entry;
    if (!bxAPI_tp_motor_map_get(planner, i, &entry)) continue;
    if (entry.axis_idx == config.thcZAxis) {
      if (!entry.is_master) {
        ++slaves;
        continue;
      }
      zMotor = entry.motor_idx;
      zCounts = entry.counts_per_unit;
      zScale = entry.scale;
      // Without a usable drive scale the counts cancel out and the factor is just the signed
      // scale. With 1000 counts per unit, scale 1 and a drive scale of 500 the factor is 2, so a 5
      // mm limit is sent as 10.
      double divisor = entry.counts_per_unit;
      double driveScale = 0, velocity = 0, acceleration = 0;
      if (bxAPI_tp_motor_drive_params(planner, entry.motor_idx, &driveScale, &velocity, &acceleration) &&
          std::isfinite(driveScale) && driveScale > 0)
        divisor = driveScale;
      zFactor = entry.counts_per_unit * entry.scale * (entry.reverse_direction ? -1.0 : 1.0) / divisor;
    } else if (entry.is_master && entry.motor_idx >= 0 && entry.motor_idx <= 15) {
      mask |= 1u << entry.motor_idx;
    }
  }
  // zMotor is still -1 when the loop found no master on the height axis.
  if (zMotor < 0 || zMotor > 15) {
    ports_.logError(process_code::kThcNoHeightMotor,
                    "THC not switched on: no motor is mapped to the height axis (tarvik.thc.zAxis " +
                        std::to_string(config.thcZAxis) + ")");
    return;
  }
  if (slaves > 0) {
    ports_.logError(process_code::kThcSlaveOnHeightAxis,
                    "THC not switched on: the height axis has a slave motor, and the controller's THC "
                    "drives one motor only");
    return;
  }
  // Counts per unit of 0 end up here either way: 0 divided by a valid drive scale is 0, and
  // without one 0/0 is NaN.
  if (!std::isfinite(zFactor) || zFactor == 0) {
    // The correction limits travel in Z motor counts: they would reach the
    // card as 0 (or not as a number at all) while the log shows millimetres.
    ports_.logError(process_code::kThcNoCorrectionRange,
                    "THC not switched on: the Z motor (motor " + std::to_string(zMotor) +
                        ") has counts per unit " + formatShortNumber(zCounts) + " and scale " +
                        formatShortNumber(zScale) +
                        " in the motor setup, so the controller's THC would get no correction "
                        "range. Set both above 0");
    return;
  }
  if (zFactor < 0) {
    ports_.logError(process_code::kThcHeightMotorReversed,
                    "THC not switched on: the Z motor is reversed in Brennix's motor setup, so the "
                    "controller's THC would correct the wrong way. Reverse it at the drive or the "
                    "step/direction wiring instead");
    return;
  }
  if (mask == 0) {
    ports_.logError(process_code::kThcNoCuttingMotors, "THC not switched on: no X/Y motors are mapped");
    return;
  }
  const double allow = readRegister("core/PlasmaStatus/ThcAllow");
  const double torch = readRegister("core/PlasmaStatus/TorchEnable");
  // Tested before ThcAllow, so when both are off the log names the dry run.
  if (readsZero(torch)) {
    ports_.logError(process_code::kThcDryRun, "THC not switched on: dry run (Torch Enable is off)");
    return;
  }
  if (readsZero(allow)) {
    ports_.logError(process_code::kThcOffOnScreen, "THC not switched on: THC is off on the plasma screen");
    return;
  }

  ThcTargetInputs in;
  const double chartVolts = readRegister("core/PlasmaCutParam/ArcVoltage");
  // A positive chart voltage wins over the program's own; a missing register is NaN, fails the
  // test and leaves the program's value.
  in.arcVolts = chartVolts > 0 ? chartVolts : bx_thc_arc_voltage(block);
  in.programDelay = bx_thc_delay(block);
  in.programHeightMax = bx_thc_height_max(block);
  in.programHeightMin = bx_thc_height_min(block);
  in.programDeadband = bx_thc_deadband(block);
  in.programAntiDive = bx_thc_anti_dive(block);
  const double autoVolts = readRegister("core/PlasmaStatus/AutoVolts");
  // Either source is enough. The finite test matters because NaN != 0 is true, so a missing
  // register would otherwise switch auto-reference on.
  in.autoReference = bx_thc_auto_reference(block) || (std::isfinite(autoVolts) && autoVolts != 0);
  in.cutHeight = bx_cut_height(block);
  in.machineDelay = readRegister("core/PlasmaMachineParam/ThcDelay");
  in.machineMaxCutHeight = readRegister("core/PlasmaMachineParam/MaxCutHeight");
  in.machineMinCutHeight = readRegister("core/PlasmaMachineParam/MinCutHeight");
  const double machineDeadband = readRegister("core/PlasmaMachineParam/Deadband");
  in.fallbackDeadband = machineDeadband > 0 ? machineDeadband : config.thcDeadbandV;
  // The profile holds this feed in machine units per minute while the targets are in millimetres:
  // on an inch machine 20 becomes 508 mm/min.
  in.fallbackAntiDive = config.thcAntiDiveFeed * (config.metricUnits ? 1.0 : 25.4);
  const ThcTargets t = resolveThcTargets(in);
  targetsValid_ = t.ok;
  targetsError_ = t.error;
  // Nothing the motion packets carry has changed up to here, so a rejected request leaves state_
  // and the stored targets as they were.
  if (!t.ok) {
    ports_.logError(process_code::kThcNoTargets, t.error);
    return;
  }

  uint8_t message[kThcOnSize];
  encodeThcOn(message, mask, t.delayMs, t.correctionUp * zFactor, t.correctionDown * zFactor, t.antiDive,
              zMotor);
  // Kept because buildThcParams() repeats the target, deadband and auto-reference flag in every
  // motion packet while THC is on.
  targetVolts_ = t.targetVolts;
  deadband_ = t.deadband;
  correctionUp_ = t.correctionUp;
  correctionDown_ = t.correctionDown;
  antiDive_ = t.antiDive;
  delayMs_ = t.delayMs;
  autoReference_ = t.autoReference;
  sources_ = t.sources;
  zMotor_ = zMotor;
  BxIO* io = ports_.io();
  // Looked up once per switch-on, as the handle is read for every packet. Without the register the
  // target goes out untrimmed.
  targetTrimRegister_ =
      io != nullptr ? bxAPI_io_find_point_path(io, "core/PlasmaStatus/TargetTrim", nullptr) : nullptr;
  // The state is set before the message is sent because takeAnswer() ignores any answer that finds
  // another state. The stamp starts the one-second answer limit.
  state_.store(ThcState::Requested);
  stampNs_ = clock_.nowNs();
  cardMayRunThc_.store(true);
  doneTicks_ = 0;
  bxAPI_io_write(statusRegisters_[kTargetVoltsRegister], targetVolts_);

  ports_.card().sendToCard(message, sizeof message);

  const std::string target = autoReference_ ? "auto-reference" : formatTwoDecimals(targetVolts_) + " V";
  char maskText[16];
  std::snprintf(maskText, sizeof maskText, "0x%X", mask);
  std::string line = "THC ON: target " + target + ", deadband " + formatFixed(deadband_, 1) + " V, delay " +
                     std::to_string(delayMs_) + " ms, correction +" + formatFixed(correctionUp_, 2) + " / -" +
                     formatFixed(correctionDown_, 2) + " mm, anti-dive under " + formatFixed(antiDive_, 0) +
                     " mm/min, Z motor " + std::to_string(zMotor_) + ", cutting speed from motors " +
                     maskText + ", tip volts = input x " + formatFixed(config.thcTipMultiplier, 1) + " (" +
                     sources_ + ")";
  // The sources come last in the line, so they are the first thing a cut at 399 characters loses.
  if (line.size() > 399) line.resize(399);
  ports_.logInfo(line);
}

void ThcControl::thcOff(bool syncPositions, const std::string& reason) {
  // Called from the planner's update, which holds the planner's execution
  // lock that the position sync takes: the sync waits for the next tick.
  syncDue_ = syncPositions;
  // From here isHandingBackZ() is true, which keeps new vectors back while the card's queue
  // drains. cardMayRunThc_ stays set until finishRelease().
  state_.store(ThcState::Releasing);
  stampNs_ = clock_.nowNs();
  doneTicks_ = 0;
  writeThcOn(0);
  ports_.logInfo("THC OFF (" + reason + "): giving Z back once the controller's queue is empty");
}

bool ThcControl::handleRefusal(const uint8_t* d, int length) {
  ThcOnAnswer answer;
  // The sign is checked first because a negative length cast to size_t would turn into a huge one.
  // Once decoded, the datagram counts as consumed even if takeAnswer() ignores it.
  if (length < 0 || !decodeThcOnAnswer(d, static_cast<size_t>(length), answer)) return false;
  takeAnswer(answer);
  return true;
}

void ThcControl::takeAnswer(const ThcOnAnswer& answer) {
  // An answer arriving after the time limit or after a drop is ignored, so a late acceptance
  // cannot switch the state back to Active. cardMayRunThc_ is still set in that case, and the
  // abort remains due.
  if (state() != ThcState::Requested) return;
  // A refusal too short to carry its code is consumed and changes nothing.
  if (answer.refused && !answer.hasCode) return;
  const int32_t code = answer.code;
  if (code == process_code::kThcAccepted || code == process_code::kThcAcceptedRefusalA ||
      code == process_code::kThcAcceptedRefusalB) {
    state_.store(ThcState::Active);
    writeThcOn(1);
    return;
  }
  std::string text;
  if (code == process_code::kThcNotInFirmware) {
    text = "THC refused: this controller's firmware has no torch height control";
  } else if (code == process_code::kThcZBusy) {
    text = "THC refused: the Z motor is disabled or still moving (code " + std::to_string(code) + ")";
  } else {
    text = formatControllerError("THC refused by the controller", code);
  }
  ports_.logError(code, text + " - the cut continues at a fixed height");
  state_.store(ThcState::Off);
  // A refused request left nothing running on the card, so neither the next arming nor a THC off
  // line has to abort.
  cardMayRunThc_.store(false);
  writeThcOn(0);
}

void ThcControl::onDriveArmed() {
  // Settles what a drop or an offline period left open: the card's sequences are aborted before
  // the new arming starts from Off. A release still in progress is given up with it.
  if (cardMayRunThc()) {
    ports_.abortCardSequences();
    cardMayRunThc_.store(false);
  }
  state_.store(ThcState::Off);
  doneTicks_ = 0;
  syncDue_ = false;
  writeThcOn(0);
}

void ThcControl::onControllerOffline() {
  // No abort is sent here, so the debt is noted for the next arming. If the state is already Off,
  // the flag keeps its value.
  if (state() != ThcState::Off) cardMayRunThc_.store(true);
  state_.store(ThcState::Off);
  syncDue_ = false;
  for (void* handle : statusRegisters_) bxAPI_io_write(handle, 0);
}

// Leaves cardMayRunThc_ alone: both callers come from Requested or Active without an abort, so the
// card may still be correcting.
void ThcControl::enterOff() {
  state_.store(ThcState::Off);
  writeThcOn(0);
}

void ThcControl::stepState(ThcStream& stream) {
  const ThcState s = state();
  if (s == ThcState::Off) return;
  const int64_t now = clock_.nowNs();
  const bool usable = ports_.armed() && !ports_.safetyFault();
  // Checked before the arming test, so an overdue request on a disabled machine is logged as
  // unanswered.
  if (s == ThcState::Requested && now - stampNs_ > kAnswerLimitNs) {
    ports_.logError(process_code::kThcNoAnswer,
                    "THC: no answer from the controller - the cut continues at a fixed height");
    enterOff();
    return;
  }
  if (s == ThcState::Requested || s == ThcState::Active) {
    if (!usable) {
      ports_.logInfo("THC dropped: the machine was disabled or faulted");
      enterOff();
      return;
    }
    BxTP* planner = ports_.planner();
    if (planner != nullptr && bxAPI_tp_is_done(planner)) {
      // The planner must report done on three ticks in a row; one busy tick starts the count
      // again.
      if (++doneTicks_ >= kIdlePeriodsForEnd) {
        ports_.logInfo("THC: the program ended with THC still on (Stop or an error)");
        // No early sync is asked for here; finishRelease() synchronises the positions at the end
        // of the release anyway.
        thcOff(false, "program ended");
      }
    } else {
      doneTicks_ = 0;
    }
    return;
  }
  if (!usable) {
    state_.store(ThcState::Off);  // the card may still run THC: the next arming aborts it
    return;
  }
  if (s == ThcState::Releasing) {
    if (!stream.queueEmpty()) {
      // The abort waits for the queue to run empty, but for one second at most, so a stuck queue
      // cannot hold Z forever.
      if (now - stampNs_ < kDrainLimitNs) return;
      ports_.logInfo("THC: the controller's queue did not empty in time - cancelling anyway");
    }
    ports_.abortCardSequences();
    state_.store(ThcState::Settling);
    settleCount_ = 0;
    settleTicks_ = 0;
    return;
  }
  // Settling: Z must stand still for a few periods before the planner takes it.
  const bool moving = zMotor_ >= 0 && (stream.motorStatus(zMotor_) & kMotorMoving) != 0;
  // Any movement restarts the count: quiet, moving, quiet, quiet, quiet finishes on the fifth
  // tick. Without a known Z motor it counts as still.
  settleCount_ = moving ? 0 : settleCount_ + 1;
  if (settleCount_ >= kQuietPeriods || ++settleTicks_ >= kSettleLimit) finishRelease(stream);
}

void ThcControl::finishRelease(ThcStream& stream) {
  // Must come before the state goes to Off, because that ends isHandingBackZ() and vectors may
  // flow again. The planner would otherwise continue from a Z the card has since corrected.
  stream.syncPlannerPositions();
  stream.addPacketFlags(kResyncFlag);
  state_.store(ThcState::Off);
  cardMayRunThc_.store(false);
  doneTicks_ = 0;
  BxTP* planner = ports_.planner();
  // Read after the sync, so the log shows the height the planner continues from.
  const double z = planner != nullptr ? bxAPI_get_driver_pos(planner).z : 0.0;
  ports_.logInfo("THC OFF: Z given back at " + formatFixed(z, 3));
}

void ThcControl::tick(ThcStream& stream) {
  if (syncDue_) {
    // Cleared even when the drive is not armed, so a sync from an earlier cut is not carried out
    // after a later arming.
    syncDue_ = false;
    if (ports_.armed()) stream.syncPlannerPositions();
  }
  servicePlasmaUnit();
  scanParameters();
  // Runs last, so a sync left over from the planner's update is done before the release that asked
  // for it moves on.
  stepState(stream);
}

}  // namespace bxtarvik
