// THC's periodic side: the "Plasma" registers, the THC_PARAMS block of every
// motion packet, the scan that turns an operator's register edit into a new
// card value and a profile entry, and the saver thread that writes those
// entries so the stream worker never touches the file.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "bxcore/config.h"
#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "link/driver_config.h"
#include "link/text_util.h"
#include "process/thc_control.h"

namespace bxtarvik {
namespace {

// Links the operator's registers with the card's height control in both directions. registerIo()
// creates the registers and keeps their handles; scanParameters() polls the editable ones, limits
// each change, puts it into the live configuration and queues it for the saver thread.
// buildThcParams() then reads that configuration and the targets stored by thcOn() for each
// packet, so an edit takes effect without waiting for the file. Card status goes the other way,
// through publishStateBits() and publishVoltages(). Registers, rows and last seen values are
// matched by index alone, so their orders must stay in step.
struct StatusRegister {
  const char* name;
  const char* description;
};

// Registration order; the indexes below follow it.
constexpr std::array<StatusRegister, kThcStatusCount> kStatusRegisters = {{
    {"TipVolts", "Arc (tip) voltage, V"},
    {"RefVolts", "THC reference voltage, V (target, or the auto-reference)"},
    {"LastGoodVolts", "Last steady tip voltage, V (tip-volt anti-dive)"},
    {"TargetVolts", "Target arc voltage sent, V"},
    {"ThcOn", "THC on (1/0)"},
    {"HeightMotion", "Height correction allowed now (1/0)"},
    {"AutoRefSampling", "Auto-reference sampling (1/0)"},
    {"AntiDiveFeed", "Feed-rate anti-dive holding Z (1/0)"},
    {"AntiDiveVolts", "Tip-volt anti-dive holding Z (1/0)"},
    {"TorchUp", "THC raising the torch (1/0)"},
    {"TorchDown", "THC lowering the torch (1/0)"},
}};
// Each value is a position in kStatusRegisters; inserting a register there means inserting it here
// too, and adjusting the two indexes kept beside the state machine.
enum {
  kTipVolts,
  kRefVolts,
  kLastGoodVolts,
  kTargetVolts,
  kThcOnReg,
  kHeightMotion,
  kAutoRefSampling,
  kAntiDiveFeed,
  kAntiDiveVolts,
  kTorchUp,
  kTorchDown
};

// Rows of thcParameterRows() that get extra treatment in scanParameters(): 6 is AntiDiveRecovPct
// and 7 is AutoVoltSamples. Reordering the table must move these as well.
constexpr int kRecoveryRow = 6;
constexpr int kSamplesRow = 7;

}  // namespace

// The keys are the bare names; queueSaves() puts "tarvik.thc." in front. AntiDiveJumpPct has to
// stay ahead of AntiDiveRecovPct, so that one scan limits the recovery by the jump value just
// edited.
const std::array<ThcParameterRow, kThcParameterCount>& thcParameterRows() {
  static const std::array<ThcParameterRow, kThcParameterCount> rows = {{
      {"DividerRatio", "Voltage divider ratio, arc V per input V", "tipMultiplier",
       &DriverConfig::thcTipMultiplier, 1, 200},
      {"DeadbandV", "Voltage deadband, V (when the program gives none)", "deadbandV",
       &DriverConfig::thcDeadbandV, 0, 50},
      {"CorrectionSpeed", "Correction speed, % of Z max velocity", "speedPct", &DriverConfig::thcSpeedPct, 1,
       100},
      {"CorrectionAccel", "Correction acceleration, % of Z max accel (0 = default)", "accelFactor",
       &DriverConfig::thcAccelFactor, 0, 1000},
      {"AntiDiveSpeed", "Anti-dive, hold the height under, units/min (0 = off)", "antiDiveFeed",
       &DriverConfig::thcAntiDiveFeed, 0, 100000},
      {"AntiDiveJumpPct", "Voltage anti-dive, %", "operatingPct", &DriverConfig::thcOperatingPct, 0, 100},
      {"AntiDiveRecovPct", "Voltage recovery, % (kept below the anti-dive)", "recoveryPct",
       &DriverConfig::thcRecoveryPct, 0, 100},
      {"AutoVoltSamples", "Auto voltage: samples", "autoRefSamples", &DriverConfig::thcAutoRefSamples, 6,
       1000},
      {"AutoVoltVarV", "Auto voltage: allowed variation, V", "autoRefVarV", &DriverConfig::thcAutoRefVarV,
       0.1, 50},
  }};
  return rows;
}

void ThcControl::registerIo(BxIO* io) {
  // All handles are cleared before anything can return, so none from an earlier registration
  // survives a null io or a feature that is now disabled.
  statusRegisters_.fill(nullptr);
  unitRegisters_.fill(nullptr);
  parameterRegisters_.fill(nullptr);
  targetTrimRegister_ = nullptr;
  amperageRegister_ = nullptr;
  if (io == nullptr) return;
  const DriverConfig& config = ports_.config();
  if (config.plasmaConsoleEnabled) {
    static const StatusRegister kUnitRegisters[6] = {
        {"UnitOnline", "Plasma unit answers on its serial port (1/0)"},
        {"UnitRemote", "Plasma unit under this control, front panel locked (1/0)"},
        {"UnitAmps", "Plasma unit current as set, A"},
        {"UnitPressure", "Plasma unit gas pressure as set, PSI (0 = automatic)"},
        {"UnitFault", "Plasma unit fault code (0 = none; 111 is 0-11-1)"},
        {"UnitArcHours", "Plasma unit arc-on time, hours"},
    };
    const int device = bxAPI_io_register_device(io, "Plasma", "Tarvik plasma");
    for (int i = 0; i < 6; ++i)
      bxAPI_io_register_reg(io, device, kUnitRegisters[i].name, kUnitRegisters[i].description, 0,
                            &unitRegisters_[static_cast<size_t>(i)]);
    amperageRegister_ = bxAPI_io_find_point_path(io, "core/PlasmaCutParam/Amperage", nullptr);
  }
  // The parameter handles stay null on this path, which makes scanParameters() skip every row.
  if (!config.thcEnabled) return;
  const int device = bxAPI_io_register_device(io, "Plasma", "Tarvik plasma (THC)");
  for (int i = 0; i < kThcStatusCount; ++i) {
    const StatusRegister& r = kStatusRegisters[static_cast<size_t>(i)];
    bxAPI_io_register_reg(io, device, r.name, r.description, 0, &statusRegisters_[static_cast<size_t>(i)]);
  }
  const ThcState s = state();
  // Registration can happen while THC is on, so the new register starts from the current state
  // instead of 0.
  bxAPI_io_write(statusRegisters_[kThcOnReg], s == ThcState::Requested || s == ThcState::Active ? 1.0 : 0.0);
  const auto& rows = thcParameterRows();
  for (int i = 0; i < kThcParameterCount; ++i) {
    const auto n = static_cast<size_t>(i);
    bxAPI_io_register_reg(io, device, rows[n].name, rows[n].description, 0, &parameterRegisters_[n]);
    // The remembered value equals the one written to the register, so the first scan does not take
    // the starting value for an edit.
    parameterValues_[n] = config.*rows[n].field;
    bxAPI_io_write(parameterRegisters_[n], parameterValues_[n]);
  }
}

void ThcControl::scanParameters() {
  BxTP* planner = ports_.planner();
  DriverConfig& config = ports_.mutableConfig();
  const auto& rows = thcParameterRows();
  // The edits of one scan go to the saver together: one batch, one write.
  std::array<std::pair<const char*, double>, kThcParameterCount> edits{};
  int editCount = 0;
  const char* path = nullptr;
  for (int i = 0; i < kThcParameterCount; ++i) {
    const auto n = static_cast<size_t>(i);
    void* handle = parameterRegisters_[n];
    if (handle == nullptr) continue;
    const double r = bxAPI_io_read(handle);
    // NaN never equals anything, so it gets past this test and is replaced below by the last good
    // value.
    if (r == parameterValues_[n]) continue;
    const ThcParameterRow& row = rows[n];
    double max = row.max;
    // Recovery may not exceed the voltage anti-dive: with that at 40, an entry of 60 becomes 40.
    if (i == kRecoveryRow) max = std::min(max, config.thcOperatingPct);
    double v = std::isnan(r) ? parameterValues_[n] : r > max ? max : r < row.min ? row.min : r;
    // Samples are whole numbers: 12.6 becomes 13. The limits are whole as well, so rounding cannot
    // leave the range.
    if (i == kSamplesRow) v = std::round(v);
    // Writing the corrected value back shows the operator what is in use and lets the next scan
    // find no difference. Without it, an entry of 150 for a maximum of 100 would be handled again
    // on every tick.
    if (!(v == r)) bxAPI_io_write(handle, v);
    parameterValues_[n] = v;
    config.*row.field = v;
    // Fetched at the first edit of a scan only, so ticks without edits do not ask the planner for
    // it.
    if (path == nullptr) path = planner != nullptr ? bxAPI_tp_config_path(planner) : "";
    if (path != nullptr && *path != '\0') {
      edits[static_cast<size_t>(editCount++)] = {row.key, v};
    } else {
      ports_.logInfo("Plasma: the setting is in use, but there is no profile to save it to");
    }
    ports_.logInfo("Plasma: " + std::string(row.name) + " set to " + formatTwoDecimals(v));
  }
  if (editCount > 0) queueSaves(path, edits.data(), editCount);
}

void ThcControl::queueSaves(const char* path, const std::pair<const char*, double>* edits, int count) {
  {
    std::lock_guard lock(saverMutex_);
    profilePath_ = path;
    for (int i = 0; i < count; ++i)
      saveQueue_.emplace_back(std::string("tarvik.thc.") + edits[i].first, edits[i].second);
    // The thread is started by the first edit, so a session without edits never has one. It can
    // start under the lock because it simply waits for the mutex.
    if (!saver_.joinable()) {
      saverStop_ = false;
      saver_ = std::thread([this] { runSettingsSaver(); });
    }
  }
  saverWake_.notify_one();
}

void ThcControl::runSettingsSaver() {
  std::unique_lock lock(saverMutex_);
  for (;;) {
    saverWake_.wait(lock, [this] { return saverStop_ || !saveQueue_.empty(); });
    // Reached with an empty queue only when stopping. A stop with edits still queued writes them
    // first and ends on the next pass.
    if (saveQueue_.empty()) return;
    std::vector<std::pair<std::string, double>> batch;
    // Taking the whole queue and releasing the lock keeps the file work outside it, so the stream
    // worker can queue more edits meanwhile.
    batch.swap(saveQueue_);
    const std::string path = profilePath_;
    lock.unlock();
    for (const auto& [key, value] : batch) bx_config_set_double(path.c_str(), key.c_str(), value);
    // The batch is already off the queue, so a failed save is reported but not tried again; the
    // running configuration keeps the values.
    if (bx_config_save(path.c_str()) != 0)
      ports_.logInfo("Plasma: the setting is in use, but it could not be saved to the profile");
    profileWrites_.fetch_add(1);
    lock.lock();
  }
}

void ThcControl::stopSettingsSaver() {
  {
    std::lock_guard lock(saverMutex_);
    saverStop_ = true;
  }
  saverWake_.notify_one();
  // Waits until the queued edits are written. The thread is no longer joinable afterwards, so
  // calling this again does nothing and a later edit can start a new saver.
  if (saver_.joinable()) saver_.join();
  saver_ = std::thread();
}

bool ThcControl::buildThcParams(uint8_t* out) {
  const DriverConfig& c = ports_.config();
  if (!c.thcEnabled) return false;
  const ThcState s = state();
  // With THC enabled in the profile but not switched on, the block is still built, with the on
  // flags clear and a target of 0.
  const bool on = s == ThcState::Requested || s == ThcState::Active;
  ThcParamsBlock block;
  block.flags =
      kThcParamsBase | (on ? kThcParamsOn : 0u) | (on && autoReference_ ? kThcParamsAutoReference : 0u);
  block.accelFactor = saturatedFloat(c.thcAccelFactor);
  // Values of 5 or less, which a profile could hold although the register stops at 6, are replaced
  // by 10.
  block.autoRefSamples = saturatedFloat(c.thcAutoRefSamples > 5 ? c.thcAutoRefSamples : 10.0);
  block.autoRefVarV = saturatedFloat(c.thcAutoRefVarV);
  // Limited again here because lowering the anti-dive afterwards does not rewrite the recovery
  // register.
  block.recoveryPct = saturatedFloat(std::min(c.thcRecoveryPct, c.thcOperatingPct));
  block.operatingPct = saturatedFloat(c.thcOperatingPct);
  // During a cut the deadband resolved by thcOn() is used, so an edit of DeadbandV shows only once
  // THC is off or switched on anew.
  block.deadbandV = saturatedFloat(on ? deadband_ : c.thcDeadbandV);
  block.tipMultiplier = saturatedFloat(c.thcTipMultiplier);
  double target = 0;
  if (on) {
    target = targetVolts_;
    // The trim shifts a fixed target only: 120 V with a trim of -3 is sent as 117. It is read for
    // every packet, so it can be changed during the cut.
    if (!autoReference_ && targetTrimRegister_ != nullptr) {
      const double trim = bxAPI_io_read(targetTrimRegister_);
      if (std::isfinite(trim)) target += trim;
    }
    // Also catches NaN, and a trim larger than the target: 5 V with -8 would be -3 and goes out as
    // 0.
    if (!(target > 0)) target = 0;
  }
  block.targetV = saturatedFloat(target);
  block.speedPct = saturatedFloat(c.thcSpeedPct);
  encodeThcParams(out, block);
  return true;
}

void ThcControl::publishStateBits(uint32_t bits) {
  if (!ports_.config().thcEnabled) return;
  auto put = [&](int reg, int bit) {
    // Shifts the wanted bit down and masks it, so the register receives exactly 0 or 1.
    bxAPI_io_write(statusRegisters_[static_cast<size_t>(reg)], (bits >> bit) & 1u);
  };
  put(kAutoRefSampling, 25);
  put(kAntiDiveFeed, 26);
  put(kAntiDiveVolts, 27);
  put(kHeightMotion, 28);
  put(kTorchUp, 30);
  put(kTorchDown, 31);
}

void ThcControl::publishVoltages(uint32_t mask, const int32_t* raw) {
  if (!ports_.config().thcEnabled || raw == nullptr) return;
  auto put = [&](int reg, int slot) {
    // The mask tells which slots this report carries; a register whose slot is absent keeps its
    // last value.
    if ((mask & (1u << slot)) == 0) return;
    float volts;
    const auto bits = static_cast<uint32_t>(raw[slot]);
    // The integer holds the bit pattern of a float, so it is copied instead of converted:
    // 0x42F00000 is 120.0 V, while a cast would give 1123024896.
    std::memcpy(&volts, &bits, sizeof volts);
    // A voltage the card garbled is not published; the last one stays.
    if (std::isfinite(volts)) bxAPI_io_write(statusRegisters_[static_cast<size_t>(reg)], volts);
  };
  put(kTipVolts, 19);
  put(kRefVolts, 18);
  put(kLastGoodVolts, 17);
}

}  // namespace bxtarvik
