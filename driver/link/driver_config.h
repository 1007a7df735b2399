#pragma once
// Everything the driver takes from the machine profile: the card's address,
// stream pacing, motor records, spindles, encoders, laser, ladder, rigid-tap,
// torch-height and plasma-console settings, and the protocol constants. A
// plain value: each controller owns its copy.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "link/motor_record.h"
#include "link/protocol_constants.h"

namespace bxtarvik {

// What drives a spindle. The numbers of the four kinds are the card's.
enum class SpindleOutputKind : uint16_t {
  None = 0,              // "" or "none": the slot holds no spindle
  Volts0To10 = 1,        // "0-10V"
  VoltsPlusMinus10 = 2,  // "+-10V"
  EcatRpm = 3,           // "ecatRpm"
  EcatCounts = 4,        // "ecatCounts"
  Unknown = 5,           // any other text: left undefined when downloaded
};

// The profile's text of a kind ("" for None and Unknown).
const char* spindleOutputName(SpindleOutputKind kind);
// The two kinds that drive one of the card's analog outputs.
inline bool isAnalogSpindle(SpindleOutputKind kind) {
  return kind == SpindleOutputKind::Volts0To10 || kind == SpindleOutputKind::VoltsPlusMinus10;
}

enum class SpindleFeedbackSource {
  None,     // "" or "none"
  Encoder,  // "encoder"
  Unknown,  // any other text: no feedback
};

struct SpindleRecord {
  SpindleOutputKind output = SpindleOutputKind::None;
  std::string outputName;  // the profile's text, for the message on an unknown kind
  int32_t device = 0;
  int32_t channel = 0;
  double maxRpm = 0.0;
  double minRpm = 0.0;
  bool reversed = false;
  int32_t ecatCountsPerRev = 0;
  SpindleFeedbackSource feedback = SpindleFeedbackSource::None;
  int32_t feedbackIndex = 0;
  int32_t feedbackCountsPerRev = 0;
  int32_t feedbackSampleMs = 50;
  std::string outputOn;
  std::string outputCw;
  std::string outputCcw;

  bool operator==(const SpindleRecord&) const = default;
};

// "tarvik.laser.kind".
enum class LaserKind {
  None,     // ""
  Pwm,      // "laserPWM": the laser block of the motion packet
  Dac,      // "dac": a 0-10V spindle on an analog output
  Unknown,  // any other text: neither block nor spindle, but a laser all the same
};

struct EncoderSetting {
  int32_t polarity = 0;  // +1 or -1 once read
  int32_t debounce = 0;  // 0..19

  bool operator==(const EncoderSetting&) const = default;
};

// The records a configuration reload takes whole from the profile (each one
// complete: a member added to one reloads with it).
struct EncoderSettings {
  std::vector<EncoderSetting> encoders;
  bool encodersPresent = false;

  bool operator==(const EncoderSettings&) const = default;
};

struct MiscSettings {
  bool disableAutoSync = true;
  int32_t sensorDebounceMs = 0;  // 0 .. 255
  int32_t dacWatchdogMs = 10;    // 0 .. 65535
  double dacScale = 100.0;
  bool miscPresent = false;

  bool operator==(const MiscSettings&) const = default;
};

struct SpindleSettings {
  std::vector<SpindleRecord> spindles;
  bool spindlesPresent = false;

  bool operator==(const SpindleSettings&) const = default;
};

struct RigidTapSettings {
  double rigidTapMinTapRpm = 100.0;
  double rigidTapMinTapTimeS = 1.0;
  double rigidTapDriftRevs = 0.0;
  double rigidTapDecelTimeS = 1.0;
  double rigidTapRetractDelayMs = 0.0;
  double rigidTapRetractRatio = 1.0;
  bool rigidTapUseIndexPulse = true;
  double rigidTapSeekRpm = 300.0;
  double rigidTapIndexTimeoutMs = 3000.0;
  double rigidTapFeedForward = 0.0;
  bool rigidTapInvertGear = false;
  double rigidTapTimeoutS = 0.0;

  bool operator==(const RigidTapSettings&) const = default;
};

// The shortest and longest stream period the driver takes (ms); a profile's
// tarvik.fifoPollMs outside is clamped to them.
constexpr double kShortestPollMs = 4.0;
constexpr double kLongestPollMs = 14.3;

struct DriverConfig : EncoderSettings, MiscSettings, SpindleSettings, RigidTapSettings {
  std::string adapterIp;
  std::string deviceIp;
  uint16_t devicePort = 62095;
  uint16_t localPort = 0;
  double servoPeriod = 0.001;       // seconds
  double fifoPollMs = 10.0;         // kShortestPollMs .. kLongestPollMs
  double fifoPollMsSet = 10.0;      // as the profile gave it, before the clamp (NaN: not a number)
  int32_t fifoTargetVectors = 100;  // 10 .. 500
  std::string name = "Tarvik";
  bool showConsole = false;
  std::vector<MotorRecord> axes;
  std::vector<int32_t> homingOrder;
  double homingTimeoutS = 0.0;
  std::vector<std::vector<int32_t>> homingGroups;
  bool metricUnits = true;
  double linkTimeoutMs = 2000.0;
  double detectPeriodMs = 2000.0;
  bool discovery = true;
  uint32_t serialNumber = 0;
  std::string targetIp;
  std::string firmwareFolder;  // "" = "firmware" beside the driver module
  LaserKind laserKind = LaserKind::None;
  int32_t laserChannel = 0;
  double laserFreqHz = 5000.0;
  double laserMinPct = 0.0;
  double laserMaxPct = 100.0;
  bool laserInvert = false;
  int32_t ladderPollMs = 100;  // 20 .. 2000
  std::array<std::string, 4> ladderMdi;
  bool thcEnabled = false;
  int32_t thcZAxis = 2;
  double thcTipMultiplier = 50.0;
  double thcSpeedPct = 30.0;
  double thcAccelFactor = 0.0;
  double thcAutoRefSamples = 10.0;
  double thcAutoRefVarV = 3.0;
  double thcRecoveryPct = 25.0;
  double thcOperatingPct = 30.0;
  double thcDeadbandV = 5.0;
  double thcAntiDiveFeed = 0.0;
  bool plasmaConsoleEnabled = false;
  std::string plasmaConsolePort = "COM3";
  int32_t plasmaConsoleAddress = 1;  // 1 .. 247
  int32_t plasmaConsoleCutMode = 1;  // 1 or 2
  ProtocolConstants protocol;
  // What the last load found unknown, one line each naming the key, the
  // motor or the spindle (also written to standard error).
  std::vector<std::string> loadNotes;
};

// Fills config from the profile at path; every absent key keeps the member's
// current value. False when the file cannot be opened (nothing read) or when
// its config_version is newer than this build reads (a line on standard
// error; the motor records are then not read).
bool loadDriverConfig(const std::string& path, DriverConfig& config);

}  // namespace bxtarvik
