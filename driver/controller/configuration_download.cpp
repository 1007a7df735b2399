// What the controller sends the card when a session begins: the session
// itself, then (with the download proper) the counts, bindings, packet
// layout, misc and laser settings, every motor channel and the spindles.

#include <array>
#include <cmath>

#include "bx_diag_keys.h"
#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "controller/controller.h"
#include "controller/stream_worker.h"
#include "link/card_session.h"
#include "link/motor_download_plan.h"

namespace bxtarvik {

// Without a planner every motor has role 0.
int BxTarvikController::motorRole(int motor) const {
  return planner_ != nullptr ? bxAPI_tp_motor_role(planner_, motor) : 0;
}

// Returns the first record with this motor number, or null. The pointer leads into config_.axes,
// so it must not be kept across resolveIoBindings() or reloadConfiguration(), which replace that
// vector.
const MotorRecord* BxTarvikController::motorRecord(int motor) const {
  for (const MotorRecord& r : config_.axes) {
    if (r.motor == motor) return &r;
  }
  return nullptr;
}

bool BxTarvikController::pcEstopActive() const {
  BxIO* catalogue = io();
  if (catalogue == nullptr || !bxAPI_io_has_signal(catalogue, "E-Stop")) return false;
  // Only the card's own E-Stop input, bound on the card in session, is
  // watched by the card itself; every other binding is checked here.
  const std::string& card = currentBoard().name;
  const int count = bxAPI_io_binding_count(catalogue);
  for (int i = 0; i < count; ++i) {
    // All four conditions must hold. DI.ESTP bound under another board's name does not count as
    // the card's own input, and the signal is then read from the catalogue below.
    if (std::string("E-Stop") == bxAPI_io_binding_signal(catalogue, i) &&
        bxAPI_io_binding_enabled(catalogue, i) && card == bxAPI_io_binding_device(catalogue, i) &&
        std::string("DI.ESTP") == bxAPI_io_binding_pin(catalogue, i))
      return false;
  }
  return bxAPI_io_get_signal(catalogue, "E-Stop");
}

namespace {

// The planner's role of every motor the profile names that the planner can
// map; the others (any number a profile holds) have none.
MotorRoles plannerRoles(const BxTarvikController& controller, const DriverConfig& config) {
  MotorRoles roles;
  for (const MotorRecord& r : config.axes) {
    if (r.motor < 0 || r.motor >= kBxMotorCount) continue;
    roles.byMotor[static_cast<size_t>(r.motor)] = controller.motorRole(r.motor);
  }
  return roles;
}

}  // namespace

// The session comes first because cardInfo sizes and limits everything after it. False means only
// that the card gave no valid info; a refused send further down does not change the result.
bool BxTarvikController::configureOnConnect(StreamWorker& worker) {
  // Asks for 95% of the poll period in whole milliseconds, never below 2: a fifoPollMs of 10 gives
  // 9.5 and is sent as 9, while 2 gives 1.9 and is sent as 2. The floor also keeps a zero or
  // negative setting out of the unsigned cast.
  const double period = 0.95 * config_.fifoPollMs;
  cardInfo = session.setSessionId(period > 2 ? static_cast<uint32_t>(period) : 2u, 400, 1, true);
  if (!cardInfo.valid) return false;
  if (BxIO* catalogue = io()) {
    bxAPI_io_diag_set(catalogue, bxdiag::kConnMotorCount, cardInfo.motorCount);
    bxAPI_io_diag_set(catalogue, bxdiag::kConnEncoderCount, cardInfo.encoderCount);
    bxAPI_io_diag_set(catalogue, bxdiag::kConnAdcCount, cardInfo.adcCount);
    bxAPI_io_diag_set_text(catalogue, bxdiag::kConnDeviceIp, config_.deviceIp.c_str());
  }
  // This has to happen before the motor plan is made, because resolving writes the home, limit and
  // enable words into config_.axes and the plan is built from config_. The flag spares the work
  // while the bindings still stand.
  if (!bindingsResolved) {
    resolveIoBindings();
    bindingsResolved = true;
  }
  worker.configurePacketLayout(cardInfo.motorCount);
  const MotorDownloadPlan plan = planMotorDownload(config_, cardInfo, boardId, plannerRoles(*this, config_));
  // Must be set before the laser settings are sent below, so that a laser the plan has ruled out
  // is already None by then.
  if (plan.laserDisabled) config_.laserKind = LaserKind::None;
  for (const DownloadReport& r : plan.checks) log_.log(r.level, r.code, r.text, r.quiet);
  session.sendMiscConfig(2000);
  session.sendLaserConfig(2000);
  for (const MotorRecord& r : plan.records) {
    session.sendAxisPid(r, 1000);
    session.sendAxisConfig(r, 1000);
  }
  checkArmBlock();
  std::string ranges;
  if (clearUnusedChannels(&ranges) > 0) {
    logInfo("motor channel(s) " + ranges +
            " are not in this profile — sent to the controller as unused, clearing what the board had saved "
            "there");
  }
  downloadSpindleConfig();
  for (const DownloadReport& r : plan.reports) log_.log(r.level, r.code, r.text, r.quiet);
  return true;
}

MotorRecord BxTarvikController::buildAxisConfig(const MotorRecord& m) const {
  return motorRecordToSend(m, motorRole(m.motor), boardId, cardInfo);
}

// Sends a disabled record to each card channel the profile does not name and returns how many were
// accepted, with their numbers as text in *ranges. A profile with no axes sends nothing; otherwise
// it would disable every channel on the card.
int BxTarvikController::clearUnusedChannels(std::string* ranges) {
  if (!cardInfo.valid || config_.axes.empty()) return 0;
  std::array<bool, 20> named{};
  for (const MotorRecord& r : config_.axes) {
    if (r.motor >= 0 && r.motor < cardInfo.motorCount && r.motor < 20)
      named[static_cast<size_t>(r.motor)] = true;
  }
  int count = 0;
  std::string list;
  int runStart = -1, runEnd = -1;
  for (int c = 0; c < cardInfo.motorCount && c < 20; ++c) {
    if (named[static_cast<size_t>(c)]) continue;
    MotorRecord d;
    d = MotorRecord{};
    d.motor = c;
    d.inputSrc = 0;
    d.outputType = MotorOutputKind::kDisabled;
    d.homeDir = -1;
    session.sendAxisPid(d, 1000);
    // A disable ends the loop but not the method: the channels accepted so far are still listed
    // and counted. Callers that must stop as well have to ask endedByDisarm() themselves.
    if (session.endedByDisarm()) break;
    const bool accepted = session.sendAxisConfig(d, 1000);
    if (session.endedByDisarm()) break;
    if (!accepted) continue;
    ++count;
    // Neighbouring accepted channels are joined into one run. With 4, 5 and 6 unused and 5 not
    // accepted, runEnd is still 4 when c is 6, so 6 opens a new run. The first channel passes here
    // with runStart at -1, so appendListRange() is also called when there is no run to write.
    if (runStart >= 0 && c == runEnd + 1) {
      runEnd = c;
    } else {
      appendListRange(runStart, runEnd, list);
      runStart = runEnd = c;
    }
  }
  appendListRange(runStart, runEnd, list);
  if (ranges) *ranges = list;
  return count;
}

// Only reports clashes and changes no setting. Motors that are not on the card are passed over, as
// in analogOutputUser(), and one motor can be reported against several spindles and the laser.
void BxTarvikController::checkAnalogSharing() {
  const std::vector<SpindleRecord>& list = !spindles.empty() ? spindles : config_.spindles;
  for (const MotorRecord& m : config_.axes) {
    if (m.motor < 0 || m.outputType != MotorOutputKind::kAnalog) continue;
    if (cardInfo.valid && m.motor >= cardInfo.motorCount) continue;
    for (size_t i = 0; i < list.size(); ++i) {
      const SpindleRecord& s = list[i];
      if (isAnalogSpindle(s.output) && s.channel == m.outputId) {
        logError(
            23010,
            "motor " + std::to_string(m.motor) + " and spindle " + std::to_string(i) +
                " both use analog output " + std::to_string(m.outputId) +
                " - they overwrite each other, so the motor will not hold position. Move the spindle to a "
                "free output on the Spindles page.");
      }
    }
    if (config_.laserKind == LaserKind::Dac && config_.laserChannel == m.outputId) {
      logError(23010, "motor " + std::to_string(m.motor) + " and the laser both use analog output " +
                          std::to_string(m.outputId) + ".");
    }
  }
}

// Outputs that a motor, spindle or the laser uses are left alone. For the rest, the NaN makes
// pushAnalogOutputs() treat the 0 as a new value even if 0 was also the last one sent.
void BxTarvikController::resetUnusedAnalogOutputs() {
  const std::span<AnalogOutputPoint> outputs = ioPoints_.analogOutputs();
  for (int n = 0; n < static_cast<int>(outputs.size()); ++n) {
    AnalogOutputPoint& ao = outputs[static_cast<size_t>(n)];
    if (ao.handle == nullptr || !analogOutputUser(n).empty()) continue;
    bxAPI_io_write(ao.handle, 0);
    ao.lastValue = NAN;  // the next push sends the 0 V
  }
}

// The pin index carries the polarity in its top bit: input 5 gives 0x0005, or 0x8005 when bound
// active-low. As in outputPinForSignal(), the first resolved binding on this board decides, and
// 0xFFFF means there is no such input.
uint16_t BxTarvikController::inputPinForSignal(const std::string& signal, std::string* pin) const {
  BxIO* catalogue = io();
  if (catalogue == nullptr) return 0xFFFF;
  const BoardInfo& board = currentBoard();
  const int count = bxAPI_io_binding_count(catalogue);
  for (int i = 0; i < count; ++i) {
    if (bxAPI_io_binding_status(catalogue, i) != 1 || signal != bxAPI_io_binding_signal(catalogue, i) ||
        board.name != bxAPI_io_binding_device(catalogue, i))
      continue;
    const std::string bound = bxAPI_io_binding_pin(catalogue, i);
    for (const IoPoint& p : board.inputs) {
      if (p.shortName != bound) continue;
      if (pin) *pin = bound;
      return static_cast<uint16_t>(p.index | (bxAPI_io_binding_active_low(catalogue, i) ? 0x8000 : 0));
    }
    return 0xFFFF;
  }
  return 0xFFFF;
}

void BxTarvikController::reloadConfiguration() {
  if (!configChanged.load()) return;
  // Offline, the request is dropped. The two checks after this one return with the flag still set
  // instead, so a reload held up by pending motion or by tuning is taken up at a later call.
  if (!online) {
    configChanged.exchange(false);
    return;
  }
  if (armed && planner_ != nullptr && bxAPI_tp_motion_pending(planner_)) return;
  if (tuner.tunedMotor() >= 0) return;
  // Cleared before the file is read, so a change that arrives during the reload sets the flag
  // again and is not lost.
  configChanged.exchange(false);

  // Read over the configuration in use (absent keys keep their value); only
  // the records below are taken from it.
  const std::string path = planner_ != nullptr ? bxAPI_tp_config_path(planner_) : "";
  DriverConfig fresh = config_;
  const bool loaded = !path.empty() && loadDriverConfig(path, fresh);
  if (loaded) {
    // Assigning through the base class copies just that group of settings out of fresh. Both
    // groups are taken even while armed; the axis records below are not.
    static_cast<EncoderSettings&>(config_) = fresh;
    static_cast<MiscSettings&>(config_) = fresh;
    if (!armed) {
      // The new records keep the I/O words resolved from the bindings.
      for (MotorRecord& record : fresh.axes) {
        // The file's records lack the words that resolving the bindings produced. This must run
        // before the move below, since motorRecord() searches the old config_.axes. A motor new to
        // the profile finds no old record and keeps what was loaded.
        if (const MotorRecord* old = motorRecord(record.motor)) {
          record.ampEnable = old->ampEnable;
          record.limitLo = old->limitLo;
          record.limitHi = old->limitHi;
          record.homeSensor = old->homeSensor;
        }
      }
      config_.axes = std::move(fresh.axes);
    }
  }
  // A disable ended a request: the reload stops there and runs again in full
  // at the next chance; the disarm follows in this period.
  const auto stoppedByDisarm = [this] {
    if (!session.endedByDisarm()) return false;
    configChanged.exchange(true);
    logInfo("the configuration reload was stopped by the disable and runs again in full");
    return true;
  };
  if (armed) {
    logInfo(23022,
            "motor output, feedback and PID changes apply when the machine is next disabled and the "
            "configuration "
            "saved again");
    logInfo(23022, "encoder settings apply at the next connect (the machine is enabled)");
  } else {
    session.sendMiscConfig(2000);
    session.sendLaserConfig(2000);
    if (stoppedByDisarm()) return;
  }
  int count = 0;
  // Runs armed or not. While armed config_.axes was not replaced, so the records already in use
  // are sent again.
  for (const MotorRecord& m : config_.axes) {
    if (m.motor < 0 || (cardInfo.valid && m.motor >= cardInfo.motorCount)) continue;
    const MotorRecord r = buildAxisConfig(m);
    session.sendAxisPid(r, 1000);
    if (stoppedByDisarm()) return;
    if (session.sendAxisConfig(r, 1000)) ++count;
    if (stoppedByDisarm()) return;
  }
  // The loop inside stops by itself on a disable, so the check after it is what makes the whole
  // reload run again.
  count += clearUnusedChannels(nullptr);
  if (stoppedByDisarm()) return;
  checkArmBlock();
  if (worker_) worker_->configurePackerAxes();
  logInfo("machine config changed — re-downloaded " + std::to_string(count) + " motor config(s)");
  // Read again after the motor downloads: the spindles as the profile stands now.
  DriverConfig again = config_;
  // Starts from a copy of config_, so keys the file leaves out keep their present value, and only
  // the spindle and rigid tap groups are taken over.
  if (!path.empty() && loadDriverConfig(path, again)) {
    static_cast<SpindleSettings&>(config_) = again;
    static_cast<RigidTapSettings&>(config_) = again;
  }
  downloadSpindleConfig();
  // Nothing is left to skip here; the call matters for setting configChanged again if a disable
  // cut the spindle download short.
  stoppedByDisarm();
}

}  // namespace bxtarvik
