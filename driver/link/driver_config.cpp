/*
 * Fills a DriverConfig from a profile, section by section, and replaces many out-of-range values
 * with ones the driver can work with. loadDriverConfig runs the section readers in turn; they
 * mostly pass the value already in the config as the default, so a missing key leaves it alone.
 * The motors come last and follow one of two layouts: the driver's own tarvik.axes list, or the
 * machine's motors and axes lists, which also decide the homing order. Some replaced or
 * unrecognised values are reported through loadNotes.
 */
#include "link/driver_config.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>

#include "bxcore/config.h"
#include "link/text_util.h"
#include "platform/regular_file.h"

namespace bxtarvik {
namespace {

// Files with a higher config_version are refused by loadDriverConfig, so raise this only together
// with readers that understand the new version.
constexpr int kNewestConfigVersion = 2;

// Typed reads of one profile; every read passes the current value as default.
class ProfileReader {
 public:
  explicit ProfileReader(const std::string& path) : path_(path) {}

  void read(const std::string& key, std::string& value) const {
    char buffer[256];
    bx_config_get_string(path_.c_str(), key.c_str(), buffer, sizeof buffer, value.c_str());
    value = buffer;
  }
  void read(const std::string& key, int32_t& value) const {
    value = bx_config_get_int(path_.c_str(), key.c_str(), value);
  }
  void read(const std::string& key, uint16_t& value) const {
    value = static_cast<uint16_t>(bx_config_get_int(path_.c_str(), key.c_str(), value));
  }
  void read(const std::string& key, double& value) const {
    value = bx_config_get_double(path_.c_str(), key.c_str(), value);
  }
  void read(const std::string& key, bool& value) const {
    value = bx_config_get_bool(path_.c_str(), key.c_str(), value ? 1 : 0) != 0;
  }
  // False (text untouched) when the key is absent.
  bool readText(const std::string& key, std::string& text) const {
    // Passed as the default, so getting it back means the key is absent. This tells a missing key
    // from one set to an empty string, which the plain string read cannot do.
    static constexpr char kAbsent[] = "\x01";
    char buffer[256];
    bx_config_get_string(path_.c_str(), key.c_str(), buffer, sizeof buffer, kAbsent);
    if (std::string_view(buffer) == kAbsent) return false;
    text = buffer;
    return true;
  }
  int getInt(const std::string& key, int fallback) const {
    return bx_config_get_int(path_.c_str(), key.c_str(), fallback);
  }
  double getDouble(const std::string& key, double fallback) const {
    return bx_config_get_double(path_.c_str(), key.c_str(), fallback);
  }
  bool getBool(const std::string& key, bool fallback) const {
    return bx_config_get_bool(path_.c_str(), key.c_str(), fallback ? 1 : 0) != 0;
  }
  int arrayLength(const std::string& key) const { return bx_config_array_len(path_.c_str(), key.c_str()); }
  // Present means the store answers with anything but the sentinel 7, which
  // no boolean or number read as a flag gives.
  bool present(const std::string& key) const {
    return bx_config_get_bool(path_.c_str(), key.c_str(), 7) != 7;
  }

 private:
  // Only a reference is kept, so the path string must outlive the reader; a temporary string would
  // leave it dangling.
  const std::string& path_;
};

// The text is printed before it is moved into loadNotes; the other order would print a moved-from
// string.
void note(DriverConfig& c, std::string text) {
  std::fprintf(stderr, "tarvik: %s\n", text.c_str());
  c.loadNotes.push_back(std::move(text));
}

// Builds a key for one member of an array element: "axes", 2 and "axis_idx" give
// "axes[2].axis_idx".
std::string indexed(const char* array, int index, const char* member) {
  return std::string(array) + "[" + std::to_string(index) + "]." + member;
}

// The serial number may exceed 2^31, so it is read as a number and truncated.
uint32_t toSerial(double value, uint32_t fallback) {
  // Both range tests must come before the cast, because converting a double that does not fit is
  // undefined. 3000000000.7 becomes 3000000000 and 5e9 is held at the largest 32-bit value, while
  // infinity, NaN and negative numbers give the fallback.
  if (!std::isfinite(value) || value < 0) return fallback;
  if (value >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

// A span in milliseconds that the driver turns into integer clock
// nanoseconds: one that is not a number keeps the default, and one beyond
// a day is held at a day, so the conversion never overflows.
void readClockSpan(const ProfileReader& in, DriverConfig& c, const char* key, double& ms) {
  constexpr double kDayMs = 86'400'000.0;
  const double fallback = ms;
  in.read(key, ms);
  if (std::isnan(ms)) {
    note(c, std::string(key) + " is not a number - " + formatNumber(fallback) + " ms is used");
    ms = fallback;
  } else if (std::fabs(ms) > kDayMs) {
    // The sign survives the limit, so minus infinity becomes minus one day. The note is made
    // before ms is overwritten, so that it can name the value that was read.
    note(c, std::string(key) + " " + formatNumber(ms) + " is beyond a day - " +
                formatNumber(std::copysign(kDayMs, ms)) + " ms is used");
    ms = std::copysign(kDayMs, ms);
  }
}

void readGeneral(const ProfileReader& in, DriverConfig& c) {
  in.read("tarvik.deviceIp", c.deviceIp);
  in.read("tarvik.adapterIp", c.adapterIp);
  in.read("tarvik.name", c.name);
  in.read("tarvik.showConsole", c.showConsole);
  in.read("tarvik.devicePort", c.devicePort);
  in.read("tarvik.localPort", c.localPort);
  const double rate = in.getDouble("tarvik.servoRateHz", 0.0);
  // A rate of 1000 Hz gives a period of 0.001 s. A missing, zero, negative or infinite rate leaves
  // the period as it was, which also keeps the division from running on zero.
  if (rate > 0 && std::isfinite(rate)) c.servoPeriod = 1.0 / rate;
  in.read("tarvik.fifoPollMs", c.fifoPollMs);
  in.read("tarvik.fifoTargetVectors", c.fifoTargetVectors);
  c.fifoTargetVectors = std::clamp(c.fifoTargetVectors, 10, 500);
  // Keeps the poll time as configured, before the two limits below change fifoPollMs.
  c.fifoPollMsSet = c.fifoPollMs;
  if (!(c.fifoPollMs >= kShortestPollMs)) c.fifoPollMs = kShortestPollMs;  // NaN too
  if (c.fifoPollMs > kLongestPollMs) c.fifoPollMs = kLongestPollMs;

  in.read("tarvik.homingTimeoutS", c.homingTimeoutS);
  in.read("metric_units", c.metricUnits);
  // Only the machine layout fills the groups, so they are emptied here; otherwise a reload that
  // ends in the driver layout would keep those of the previous load.
  c.homingGroups.clear();
  readClockSpan(in, c, "tarvik.linkTimeoutMs", c.linkTimeoutMs);
  readClockSpan(in, c, "tarvik.detectPeriodMs", c.detectPeriodMs);
  in.read("tarvik.discovery", c.discovery);
  c.serialNumber = toSerial(in.getDouble("tarvik.serialNumber", c.serialNumber), c.serialNumber);
  in.read("tarvik.targetIp", c.targetIp);
  in.read("tarvik.firmwareFolder", c.firmwareFolder);

  const int order = in.arrayLength("tarvik.homingOrder");
  // A negative length leaves the current order in place, while an empty list clears it. If the
  // machine layout applies, readMachineLayoutHoming later replaces whatever is read here.
  if (order >= 0) {
    c.homingOrder.clear();
    for (int i = 0; i < order; ++i)
      c.homingOrder.push_back(in.getInt("tarvik.homingOrder[" + std::to_string(i) + "]", 0));
  }
}

// Empty text is a deliberate "no laser", whereas text that matches nothing becomes Unknown so that
// readLaser can report it.
LaserKind toLaserKind(const std::string& text) {
  if (text.empty()) return LaserKind::None;
  if (text == "laserPWM") return LaserKind::Pwm;
  if (text == "dac") return LaserKind::Dac;
  return LaserKind::Unknown;
}

void readLaser(const ProfileReader& in, DriverConfig& c) {
  // An absent key leaves laserKind unchanged; a key that is present but empty sets it to None.
  if (std::string kind; in.readText("tarvik.laser.kind", kind)) {
    c.laserKind = toLaserKind(kind);
    if (c.laserKind == LaserKind::Unknown)
      note(c, "tarvik.laser.kind '" + kind +
                  "' is neither laserPWM nor dac - no laser block and no laser spindle are used");
  }
  in.read("tarvik.laser.channel", c.laserChannel);
  in.read("tarvik.laser.freqHz", c.laserFreqHz);
  in.read("tarvik.laser.minPct", c.laserMinPct);
  in.read("tarvik.laser.maxPct", c.laserMaxPct);
  in.read("tarvik.laser.invert", c.laserInvert);
  if (c.laserMinPct < 0) c.laserMinPct = 0;
  if (c.laserMaxPct > 100) c.laserMaxPct = 100;
  // Has to follow the cap on the maximum, because it compares with the capped value: a minimum of
  // 120 with a maximum of 150 ends as 100 and 100.
  if (c.laserMinPct > c.laserMaxPct) c.laserMinPct = c.laserMaxPct;
  // Written as a negated comparison so that NaN, for which any comparison is false, also gets the
  // default.
  if (!(c.laserFreqHz > 0)) c.laserFreqHz = 5000;
}

void readThcAndConsole(const ProfileReader& in, DriverConfig& c) {
  in.read("tarvik.thc.enabled", c.thcEnabled);
  in.read("tarvik.thc.zAxis", c.thcZAxis);
  in.read("tarvik.thc.tipMultiplier", c.thcTipMultiplier);
  in.read("tarvik.thc.speedPct", c.thcSpeedPct);
  in.read("tarvik.thc.accelFactor", c.thcAccelFactor);
  in.read("tarvik.thc.autoRefSamples", c.thcAutoRefSamples);
  in.read("tarvik.thc.autoRefVarV", c.thcAutoRefVarV);
  in.read("tarvik.thc.recoveryPct", c.thcRecoveryPct);
  in.read("tarvik.thc.operatingPct", c.thcOperatingPct);
  in.read("tarvik.thc.deadbandV", c.thcDeadbandV);
  in.read("tarvik.thc.antiDiveFeed", c.thcAntiDiveFeed);
  // An axis outside 0 to 8 is replaced by 2, not moved to the nearest limit.
  if (c.thcZAxis < 0 || c.thcZAxis > 8) c.thcZAxis = 2;

  in.read("tarvik.plasmaConsole.enabled", c.plasmaConsoleEnabled);
  in.read("tarvik.plasmaConsole.port", c.plasmaConsolePort);
  in.read("tarvik.plasmaConsole.address", c.plasmaConsoleAddress);
  in.read("tarvik.plasmaConsole.cutMode", c.plasmaConsoleCutMode);
  // An address outside 1 to 247 falls back to 1 and is not clamped: 300 gives 1, not 247.
  if (c.plasmaConsoleAddress < 1 || c.plasmaConsoleAddress > 247) c.plasmaConsoleAddress = 1;
  if (c.plasmaConsoleCutMode != 1 && c.plasmaConsoleCutMode != 2) c.plasmaConsoleCutMode = 1;

  in.read("tarvik.ladder.pollMs", c.ladderPollMs);
  c.ladderPollMs = std::clamp(c.ladderPollMs, 20, 2000);
  for (int i = 0; i < 4; ++i) in.read("tarvik.ladder.mdi" + std::to_string(i), c.ladderMdi[i]);
}

SpindleOutputKind toSpindleOutputKind(const std::string& text) {
  if (text.empty() || text == "none") return SpindleOutputKind::None;
  // Compares with the names from spindleOutputName, so each spelling is kept in one place. A new
  // kind must be added both there and to this list, or its text is read as Unknown.
  for (const SpindleOutputKind kind : {SpindleOutputKind::Volts0To10, SpindleOutputKind::VoltsPlusMinus10,
                                       SpindleOutputKind::EcatRpm, SpindleOutputKind::EcatCounts}) {
    if (text == spindleOutputName(kind)) return kind;
  }
  return SpindleOutputKind::Unknown;
}

SpindleFeedbackSource toFeedbackSource(const std::string& text) {
  if (text.empty() || text == "none") return SpindleFeedbackSource::None;
  if (text == "encoder") return SpindleFeedbackSource::Encoder;
  return SpindleFeedbackSource::Unknown;
}

void readSpindles(const ProfileReader& in, DriverConfig& c) {
  c.spindles.clear();
  const int count = in.arrayLength("tarvik.spindles");
  // A negative length means there is no list. An empty list still counts as present, so the two
  // cases can be told apart later.
  c.spindlesPresent = count >= 0;
  for (int j = 0; j < count; ++j) {
    const int index = in.getInt(indexed("tarvik.spindles", j, "index"), j);
    // The slot comes from the entry's index member, with its position in the list as the default.
    // Indexes outside 0 to 11 are skipped, which also bounds the resize below.
    if (index < 0 || index > 11) continue;
    // The list grows to reach the index, and slots passed over hold default records: a single
    // entry with index 3 gives four slots, of which 0 to 2 are defaults. If two entries name the
    // same index, the later one is read on top of the earlier.
    if (static_cast<int>(c.spindles.size()) < index + 1) c.spindles.resize(static_cast<size_t>(index) + 1);
    SpindleRecord& s = c.spindles[static_cast<size_t>(index)];
    // Keys go by the position j in the file, not by the spindle index, which may differ.
    const std::string p = "tarvik.spindles[" + std::to_string(j) + "].";
    in.read(p + "outputType", s.outputName);
    s.output = toSpindleOutputKind(s.outputName);
    if (s.output == SpindleOutputKind::Unknown)
      note(c, "spindle " + std::to_string(index) + ": unknown output type '" + s.outputName +
                  "' (tarvik.spindles[" + std::to_string(j) +
                  "].outputType: 0-10V, +-10V, ecatRpm, ecatCounts or none) - left undefined");
    in.read(p + "device", s.device);
    in.read(p + "channel", s.channel);
    in.read(p + "maxRpm", s.maxRpm);
    in.read(p + "minRpm", s.minRpm);
    in.read(p + "reversed", s.reversed);
    in.read(p + "ecatCountsPerRev", s.ecatCountsPerRev);
    std::string source;
    if (in.readText(p + "feedback.source", source)) s.feedback = toFeedbackSource(source);
    // source stays empty when the key is absent, so an Unknown kept from an earlier entry with the
    // same index is not reported a second time.
    if (!source.empty() && s.feedback == SpindleFeedbackSource::Unknown)
      note(c, "spindle " + std::to_string(index) + ": unknown feedback source '" + source +
                  "' (tarvik.spindles[" + std::to_string(j) +
                  "].feedback.source: encoder or none) - no feedback");
    in.read(p + "feedback.index", s.feedbackIndex);
    in.read(p + "feedback.countsPerRev", s.feedbackCountsPerRev);
    in.read(p + "feedback.sampleMs", s.feedbackSampleMs);
    in.read(p + "outputs.on", s.outputOn);
    in.read(p + "outputs.cw", s.outputCw);
    in.read(p + "outputs.ccw", s.outputCcw);
  }
}

void readRigidTapEncodersMisc(const ProfileReader& in, DriverConfig& c) {
  in.read("tarvik.rigidTap.minTapRpm", c.rigidTapMinTapRpm);
  in.read("tarvik.rigidTap.minTapTimeS", c.rigidTapMinTapTimeS);
  in.read("tarvik.rigidTap.driftRevs", c.rigidTapDriftRevs);
  in.read("tarvik.rigidTap.decelTimeS", c.rigidTapDecelTimeS);
  in.read("tarvik.rigidTap.retractDelayMs", c.rigidTapRetractDelayMs);
  in.read("tarvik.rigidTap.retractRatio", c.rigidTapRetractRatio);
  in.read("tarvik.rigidTap.useIndexPulse", c.rigidTapUseIndexPulse);
  in.read("tarvik.rigidTap.seekRpm", c.rigidTapSeekRpm);
  in.read("tarvik.rigidTap.indexTimeoutMs", c.rigidTapIndexTimeoutMs);
  in.read("tarvik.rigidTap.feedForward", c.rigidTapFeedForward);
  in.read("tarvik.rigidTap.invertGear", c.rigidTapInvertGear);
  in.read("tarvik.rigidTap.timeoutS", c.rigidTapTimeoutS);
  // A ratio that is zero, negative or NaN is replaced by 1.0.
  if (!(c.rigidTapRetractRatio > 0)) c.rigidTapRetractRatio = 1.0;
  if (c.rigidTapMinTapRpm < 0) c.rigidTapMinTapRpm = 0;

  c.encoders.clear();
  const int count = in.arrayLength("tarvik.encoders");
  c.encodersPresent = count >= 0;
  for (int j = 0; j < count; ++j) {
    const int index = in.getInt(indexed("tarvik.encoders", j, "index"), j);
    if (index < 0 || index > 15) continue;
    // Slots follow the index member as they do for the spindles: an entry with index 5 makes the
    // list six long, and slots without an entry keep the default setting.
    if (static_cast<int>(c.encoders.size()) < index + 1) c.encoders.resize(static_cast<size_t>(index) + 1);
    EncoderSetting& e = c.encoders[static_cast<size_t>(index)];
    const int polarity = in.getInt(indexed("tarvik.encoders", j, "polarity"), e.polarity);
    // Only the sign counts, and zero is taken as positive: -3 gives -1, 0 gives 1.
    e.polarity = polarity < 0 ? -1 : 1;
    e.debounce = std::clamp(in.getInt(indexed("tarvik.encoders", j, "debounce"), e.debounce), 0, 19);
  }

  // One of the four keys is enough to mark the section as present. This is asked of the profile
  // and not of the values, since a value equal to its default would not show that the key was
  // there.
  c.miscPresent = in.present("tarvik.misc.disableAutoSync") || in.present("tarvik.misc.sensorDebounceMs") ||
                  in.present("tarvik.misc.dacWatchdogMs") || in.present("tarvik.misc.dacScale");
  in.read("tarvik.misc.disableAutoSync", c.disableAutoSync);
  in.read("tarvik.misc.sensorDebounceMs", c.sensorDebounceMs);
  in.read("tarvik.misc.dacWatchdogMs", c.dacWatchdogMs);
  in.read("tarvik.misc.dacScale", c.dacScale);
  c.sensorDebounceMs = std::clamp(c.sensorDebounceMs, 0, 255);
  c.dacWatchdogMs = std::clamp(c.dacWatchdogMs, 0, 65535);
  if (!(c.dacScale > 0)) c.dacScale = 100.0;
}

// Decides which lists describe the motors. Without a motors list the driver layout is used even
// for version 2. Other versions take the machine layout only if some axes entry has a master_motor
// key.
bool usesMachineLayout(const ProfileReader& in, int motorCount, int version) {
  if (motorCount < 1) return false;
  if (version == 2) return true;
  const int axes = in.arrayLength("axes");
  for (int j = 0; j < axes; ++j) {
    // -2 stands for an absent key. -1 would not do, because a file may hold it to say that the
    // axis has no master motor, and such a file still uses the machine layout.
    if (in.getInt(indexed("axes", j, "master_motor"), -2) != -2) return true;
  }
  return false;
}

void readDriverLayout(const std::string& path, const ProfileReader& in, DriverConfig& c) {
  const int count = in.arrayLength("tarvik.axes");
  // No list leaves the motors already in the config untouched; an empty one removes them.
  if (count < 0) return;
  c.axes.clear();
  for (int j = 0; j < count; ++j) {
    MotorRecord record;
    record.motor = in.getInt(indexed("tarvik.axes", j, "motor"), j);
    readAxisConfig(path, "tarvik.axes[" + std::to_string(j) + "].", record);
    c.axes.push_back(record);
  }
}

bool hasHardwareSection(const ProfileReader& in, int j) {
  // A default that is not expected as a real setting, so getting it back means that the key is
  // absent. Only these three keys are tried; a hw section without one of them counts as missing,
  // and readMachineLayoutMotors then turns to tarvik.axes.
  constexpr int kSentinel = -777777;
  for (const char* key : {"outputType", "outputId", "inputSrc"}) {
    const std::string full = "motors[" + std::to_string(j) + "].hw." + key;
    if (in.getInt(full, kSentinel) != kSentinel) return true;
  }
  return false;
}

// Makes one record per motors entry and picks the source of its settings in a fixed order: the
// entry's own hw section, then the tarvik.axes entry for the same motor number, then a disabled
// output. For example, motors[1] with motor_idx 4 and no hw section takes its settings from
// tarvik.axes[0] if that entry says motor 4.
void readMachineLayoutMotors(const std::string& path, const ProfileReader& in, int motorCount,
                             DriverConfig& c) {
  c.axes.clear();
  const int driverAxes = in.arrayLength("tarvik.axes");
  for (int j = 0; j < motorCount; ++j) {
    MotorRecord record;
    record.motor = in.getInt(indexed("motors", j, "motor_idx"), j);
    if (hasHardwareSection(in, j)) {
      readAxisConfig(path, "motors[" + std::to_string(j) + "].hw.", record);
    } else {
      int found = -1;
      // Matches by motor number and not by position, as the two lists may be ordered differently.
      // The first match ends the search.
      for (int k = 0; k < driverAxes && found < 0; ++k) {
        if (in.getInt(indexed("tarvik.axes", k, "motor"), k) == record.motor) found = k;
      }
      if (found >= 0) {
        readAxisConfig(path, "tarvik.axes[" + std::to_string(found) + "].", record);
      } else {
        // Nothing describes this motor's hardware, so its output is disabled; outputNeverSet
        // records that no setting was found, as opposed to an output the profile disables itself.
        record.outputType = MotorOutputKind::kDisabled;
        record.inputSrc = 0;
        record.outputNeverSet = true;
      }
    }
    c.axes.push_back(record);
  }
}

// Casting a double that is NaN or outside the range of int is undefined, so these cases are
// settled first: NaN gives 0, and values too large or too small are held at the nearest limit.
int toIntSaturated(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (value <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

// Copies the homing settings of the axes into the motor records and works out the order in which
// axes home. c.axes must already be filled, since the settings are matched to its motor numbers.
void readMachineLayoutHoming(const ProfileReader& in, DriverConfig& c) {
  c.homingOrder.clear();
  c.homingGroups.clear();
  struct Step {
    int sequence;
    int axis;
  };
  std::vector<Step> steps;
  const int axes = in.arrayLength("axes");
  for (int a = 0; a < axes; ++a) {
    const int master = in.getInt(indexed("axes", a, "master_motor"), -1);
    const int slave = in.getInt(indexed("axes", a, "slave_motor"), -1);
    // An axis with neither a master nor a slave motor has nothing to home, so it gets no place in
    // the order either.
    if (master < 0 && slave < 0) continue;
    const std::string p = "axes[" + std::to_string(a) + "].homing.";
    const double offset = in.getDouble(p + "offset", 0.0);
    const double squaringDistance = in.getDouble(p + "squaring_distance", 0.0);
    const bool independent = in.getBool(p + "independent", false);
    const bool deref = in.getBool(p + "deref_on_disarm", false);
    // Multiplies by 60 and rounds to a whole number, halves upward for positive speeds: 0.125
    // gives 7.5, then 8.0 after adding 0.5, and so 8.
    const int speed = toIntSaturated(std::trunc(in.getDouble(p + "squaring_speed", 0.0) * 60.0 + 0.5));
    const int limit = toIntSaturated(std::round(in.getDouble(p + "squaring_limit", 100.0)));
    const int sequence = in.getInt(p + "sequence", 0);
    for (MotorRecord& r : c.axes) {
      // The home offset goes to the master and the squaring distance to the slave; the settings
      // after this branch are shared by both. A motor that belongs to neither skips them through
      // the continue.
      if (r.motor == master) {
        r.homeOffset = offset;
      } else if (r.motor == slave) {
        r.slaveMisalignment = squaringDistance;
      } else {
        continue;
      }
      r.independentHome = independent;
      r.derefOnDisarm = deref;
      r.alignmentVelocity = speed;
      r.alignmentThreshold = limit;
    }
    // A sequence of 0, which is also the default, or a missing master keeps the axis out of the
    // homing order, though its motors have already received their settings above.
    if (sequence > 0 && master >= 0)
      steps.push_back({sequence, in.getInt(indexed("axes", a, "axis_idx"), a)});
  }
  // The sort must be stable so that axes with the same sequence keep their order from the file.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step& x, const Step& y) { return x.sequence < y.sequence; });
  // Writes the sorted steps twice: as a flat order, and as groups of axes that share a sequence.
  // Axes 0, 1 and 2 with sequences 2, 1 and 2 give the order 1, 0, 2 and the groups {1} and {0,
  // 2}.
  for (size_t i = 0; i < steps.size(); ++i) {
    c.homingOrder.push_back(steps[i].axis);
    // The test for the first step comes first: it opens the initial group, so that back() has one
    // to return, and keeps steps[i - 1] from being read at i = 0.
    if (i == 0 || steps[i].sequence != steps[i - 1].sequence) c.homingGroups.emplace_back();
    c.homingGroups.back().push_back(steps[i].axis);
  }
}

}  // namespace

// Gives the profile spelling of a kind, and an empty string for None and Unknown.
// toSpindleOutputKind relies on these spellings to read a profile, so changing one changes which
// files are understood.
const char* spindleOutputName(SpindleOutputKind kind) {
  switch (kind) {
    case SpindleOutputKind::Volts0To10:
      return "0-10V";
    case SpindleOutputKind::VoltsPlusMinus10:
      return "+-10V";
    case SpindleOutputKind::EcatRpm:
      return "ecatRpm";
    case SpindleOutputKind::EcatCounts:
      return "ecatCounts";
    case SpindleOutputKind::None:
    case SpindleOutputKind::Unknown:
      break;
  }
  return "";
}

// Returns false for a path that is refused as a regular file, leaving config untouched, and for a
// config_version that is too new. The version is tested after the general sections have been read,
// so config has already changed by then; use its contents only when the result is true.
bool loadDriverConfig(const std::string& path, DriverConfig& config) {
  // Looked at, not opened: a pipe would hold the driver's start.
  if (bx::platform::check_regular_file(path) != bx::platform::FileRefusal::kNone) return false;
  const ProfileReader in(path);
  config.loadNotes.clear();
  readGeneral(in, config);
  readLaser(in, config);
  readThcAndConsole(in, config);
  readSpindles(in, config);
  readRigidTapEncodersMisc(in, config);
  loadProtocolConstants(path, config.protocol);

  const int motorCount = in.arrayLength("motors");
  // A profile without a version counts as version 1, for which usesMachineLayout looks at the axes
  // entries to choose the layout.
  const int version = in.getInt("config_version", 1);
  if (version > kNewestConfigVersion) {
    std::fprintf(
        stderr,
        "tarvik: refusing %s - config_version %d was written by a newer version of this software (this "
        "build reads up to %d).\n",
        path.c_str(), version, kNewestConfigVersion);
    return false;
  }
  if (usesMachineLayout(in, motorCount, version)) {
    // The motors must be read before the homing, which writes into their records; the other way
    // round the settings would be lost when the list is cleared.
    readMachineLayoutMotors(path, in, motorCount, config);
    readMachineLayoutHoming(in, config);
  } else {
    readDriverLayout(path, in, config);
  }
  return true;
}

}  // namespace bxtarvik
