#pragma once
// The controller's torch-height (THC), laser and plasma process member. The
// card runs the height loop itself; this member decides when it may start,
// works out its targets and limits, switches it on with one THC_ON message,
// streams the runtime parameters in every motion packet (THC_PARAMS), and
// hands Z back to the planner when the cut ends. Laser lines, and plasma
// lines without a serial unit, are only logged.
//
// Threads: everything but the settings saver runs on the stream worker (the
// planner calls the process handler from its per-cycle update, which the
// worker drives). The saver thread writes edited parameters into the profile
// so that the worker never touches the file; it shares only saveQueue,
// profilePath and saverStop with the worker, under saverMutex_.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "process/thc_ports.h"
#include "wire/thc_messages.h"

class BxIO;
class BxTP;
struct BxPlasmaState;

namespace bxtarvik {

class PlasmaUnit;
struct DriverConfig;

// Off: the card runs no THC this driver knows of. Requested: THC_ON sent,
// its answer awaited. Active: the card corrects the height. Releasing: the
// cut ended, the card's queue drains before the abort. Settling: aborted, Z
// must stand still before the planner takes it back.
enum class ThcState : int32_t { Off, Requested, Active, Releasing, Settling };

// What thcOn gathers from the program, the machine registers and the profile.
struct ThcTargetInputs {
  double arcVolts = 0;
  double programDelay = 0;      // s
  double programHeightMax = 0;  // mm
  double programHeightMin = 0;  // mm
  double programDeadband = 0;   // V
  int32_t programAntiDive = 0;  // mm/min
  bool autoReference = false;
  double cutHeight = 0;            // mm
  double machineDelay = 0;         // s, NaN when the register is missing
  double machineMaxCutHeight = 0;  // mm, NaN when missing
  double machineMinCutHeight = 0;  // mm, NaN when missing
  double fallbackDeadband = 0;     // V
  double fallbackAntiDive = 0;     // mm/min
};

struct ThcTargets {
  bool ok = false;
  std::string error;
  double targetVolts = 0;
  double deadband = 0;
  double correctionUp = 0;    // mm
  double correctionDown = 0;  // mm
  double antiDive = 0;        // mm/min, never below 0
  int32_t delayMs = 0;
  bool autoReference = false;
  std::string sources;
};

// Pure: the program's values win when above 0, then the machine registers,
// then the profile (deadband, anti-dive) or the built-in 1 s (delay).
ThcTargets resolveThcTargets(const ThcTargetInputs& in);

// "%.<decimals>f", locale-free.
std::string formatFixed(double value, int decimals);
std::string formatTwoDecimals(double value);
// A number in the short form (at most six significant digits), locale-free.
std::string formatShortNumber(double value);
std::string processChannelName(int channel);
std::string formatThcFields(const BxPlasmaState* block);
std::string formatLaserFields(const BxPlasmaState* block);
std::string formatPlasmaFields(const BxPlasmaState* block);

// The THC_ON message for the resolved targets (80 bytes, little-endian).
void encodeThcOn(uint8_t* out, uint32_t motorMask, int32_t delayMs, double up, double down, double antiDive,
                 int zMotor);

// The THC settings of the profile that the parameter registers edit.
struct ThcParameterRow {
  const char* name;
  const char* description;
  const char* key;
  double DriverConfig::*field;
  double min;
  double max;
};
constexpr int kThcParameterCount = 9;
constexpr int kThcStatusCount = 11;
const std::array<ThcParameterRow, kThcParameterCount>& thcParameterRows();

class ThcControl {
 public:
  // ports is only stored, never called while THC is being built.
  ThcControl(ThcPorts& ports, bx::platform::Clock& clock);
  // Stops the saver (every queued edit is saved first).
  ~ThcControl();
  ThcControl(const ThcControl&) = delete;
  ThcControl& operator=(const ThcControl&) = delete;

  // The serial plasma unit (only with tarvik.plasmaConsole.enabled).
  void startPlasmaUnit();
  void stopPlasmaUnit();
  PlasmaUnit* plasmaUnit() const { return plasmaUnit_.get(); }

  // Planner's per-cycle update (stream worker), with the planner's execution
  // lock held: nothing reached from here may take that lock.
  void onProcessLine(int channel, bool on);

  // Driver core: the "Plasma" device and its registers.
  void registerIo(BxIO* io);
  void onDriveArmed();
  void onControllerOffline();

  // Stream worker, once per online period, before vectors are pulled.
  void tick(ThcStream& stream);
  // Stream worker, per motion packet: false while THC is off in the profile.
  bool buildThcParams(uint8_t* block48);
  // Status decoding.
  void publishStateBits(uint32_t bits);
  void publishVoltages(uint32_t mask, const int32_t* rawValues);
  // The refusal chain: true when the datagram is the card's answer to THC_ON.
  bool handleRefusal(const uint8_t* datagram, int length);
  // The card's answer to THC_ON, decoded.
  void takeAnswer(const ThcOnAnswer& answer);

  void stopSettingsSaver();
  // Profile writes the saver has made (each batch of edits is one).
  uint64_t profileWrites() const { return profileWrites_.load(); }

  ThcState state() const { return state_.load(std::memory_order_relaxed); }
  bool cardMayRunThc() const { return cardMayRunThc_.load(std::memory_order_relaxed); }
  // THC owns Z (release and settling): the stream worker sends no vectors.
  bool isHandingBackZ() const {
    const ThcState s = state();
    return s == ThcState::Releasing || s == ThcState::Settling;
  }

 private:
  void servicePlasmaUnit();
  void thcOn();
  void thcOff(bool syncPositions, const std::string& reason);
  void stepState(ThcStream& stream);
  void finishRelease(ThcStream& stream);
  void enterOff();
  void scanParameters();
  void queueSaves(const char* path, const std::pair<const char*, double>* edits, int count);
  void runSettingsSaver();
  double readRegister(const char* path) const;
  void writeThcOn(double value);
  BxPlasmaState* plasmaBlock() const;

  ThcPorts& ports_;
  bx::platform::Clock& clock_;
  std::atomic<ThcState> state_{ThcState::Off};
  std::atomic<bool> cardMayRunThc_{false};
  bool targetsValid_ = false;
  std::string targetsError_;
  double targetVolts_ = 0;
  double deadband_ = 0;
  double correctionUp_ = 0;
  double correctionDown_ = 0;
  double antiDive_ = 0;
  int32_t delayMs_ = 0;
  bool autoReference_ = false;
  std::string sources_;
  int32_t zMotor_ = -1;
  int64_t stampNs_ = 0;  // THC_ON sent, or the release begun
  int32_t settleCount_ = 0;
  int32_t settleTicks_ = 0;
  int32_t doneTicks_ = 0;
  // The release was started from the planner's update: the positions are
  // synchronised at the next tick, outside it.
  bool syncDue_ = false;

  std::array<void*, kThcStatusCount> statusRegisters_{};
  std::array<void*, 6> unitRegisters_{};
  void* targetTrimRegister_ = nullptr;
  std::array<void*, kThcParameterCount> parameterRegisters_{};
  std::array<double, kThcParameterCount> parameterValues_{};

  std::unique_ptr<PlasmaUnit> plasmaUnit_;
  void* amperageRegister_ = nullptr;
  double lastUnitAmps_ = 0;
  bool plasmaLineActive_ = false;

  // Lock order: saverMutex_ is a leaf; never held across the configuration
  // store or the log.
  std::mutex saverMutex_;
  std::condition_variable saverWake_;
  std::thread saver_;                                      // started and joined by the worker / stop
  std::string profilePath_;                                // guarded by saverMutex_
  std::vector<std::pair<std::string, double>> saveQueue_;  // guarded by saverMutex_
  bool saverStop_ = false;                                 // guarded by saverMutex_
  std::atomic<uint64_t> profileWrites_{0};
};

}  // namespace bxtarvik
