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

struct SpindleRecord {
  std::string outputType;
  int32_t device = 0;
  int32_t channel = 0;
  double maxRpm = 0.0;
  double minRpm = 0.0;
  bool reversed = false;
  int32_t ecatCountsPerRev = 0;
  std::string feedbackSource;  // "none" is kept as ""
  int32_t feedbackIndex = 0;
  int32_t feedbackCountsPerRev = 0;
  int32_t feedbackSampleMs = 50;
  std::string outputOn;
  std::string outputCw;
  std::string outputCcw;
};

struct EncoderSetting {
  int32_t polarity = 0;  // +1 or -1 once read
  int32_t debounce = 0;  // 0..19
};

struct DriverConfig {
  std::string adapterIp;
  std::string deviceIp;
  uint16_t devicePort = 62095;
  uint16_t localPort = 0;
  double servoPeriod = 0.001;       // seconds
  double fifoPollMs = 10.0;         // 4 .. 14.3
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
  std::string laserKind;  // "laserPWM", "dac" or ""
  int32_t laserChannel = 0;
  double laserFreqHz = 5000.0;
  double laserMinPct = 0.0;
  double laserMaxPct = 100.0;
  bool laserInvert = false;
  int32_t ladderPollMs = 100;  // 20 .. 2000
  std::array<std::string, 4> ladderMdi;
  std::vector<SpindleRecord> spindles;
  bool spindlesPresent = false;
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
  std::vector<EncoderSetting> encoders;
  bool encodersPresent = false;
  bool disableAutoSync = true;
  int32_t sensorDebounceMs = 0;  // 0 .. 255
  int32_t dacWatchdogMs = 10;    // 0 .. 65535
  double dacScale = 100.0;
  bool miscPresent = false;
  ProtocolConstants protocol;
};

// Fills config from the profile at path; every absent key keeps the member's
// current value. False when the file cannot be opened (nothing read) or when
// its config_version is newer than this build reads (a line on standard
// error; the motor records are then not read).
bool loadDriverConfig(const std::string& path, DriverConfig& config);

}  // namespace bxtarvik
