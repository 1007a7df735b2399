// Where the THC targets come from, and the texts and the message built from
// them. Pure functions: thcOn gathers the inputs on the stream worker and
// hands them here.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "bxcore/plasma_api.h"
#include "link/text_util.h"
#include "process/thc_control.h"

namespace bxtarvik {
namespace {

// Above 0 and finite: an infinite program or register value counts as absent.
bool positive(double v) { return std::isfinite(v) && v > 0; }

// Rounds to the nearest millisecond and saturates at the int32_t limits, since casting a double
// outside that range is undefined. The negated comparison also sends NaN to the minimum. 0.25 s
// gives 250.
int32_t roundedMs(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  if (!(ms > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (!(ms < std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(ms);
}

// Any code other than 1 or 2, unknown ones included, reads as AIR.
const char* gasName(int32_t gas) { return gas == 1 ? "O2" : gas == 2 ? "N2" : "AIR"; }

}  // namespace

// NaN and the infinities get fixed words before the conversion, and a number that does not fit the
// buffer gives "?".
std::string formatFixed(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The largest double has 309 digits before the point, so 400 characters also hold a sign, the
  // point and the two decimals formatTwoDecimals asks for.
  char text[400];
  const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return "?";
  return std::string(text, r.ptr);
}

std::string formatTwoDecimals(double value) { return formatFixed(value, 2); }

// Six significant digits without trailing zeros, whatever the locale: 0.50 becomes 0.5 and 1234567
// becomes 1.23457e+06.
std::string formatShortNumber(double value) {
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
  if (r.ec != std::errc()) return "0";
  return std::string(text, r.ptr);
}

std::string processChannelName(int channel) {
  switch (channel) {
    case 0:
      return "THC";
    case 1:
      return "LASER";
    case 2:
      return "PLASMA";
    default:
      return "?";
  }
}

std::string formatThcFields(const BxPlasmaState* b) {
  return "VOLTAGE=" + formatShortNumber(bx_thc_arc_voltage(b)) +
         " AUTOREF=" + std::to_string(bx_thc_auto_reference(b) ? 1 : 0) +
         " DELAY=" + formatShortNumber(bx_thc_delay(b)) +
         " HEIGHTMAX=" + formatShortNumber(bx_thc_height_max(b)) +
         " HEIGHTMIN=" + formatShortNumber(bx_thc_height_min(b)) +
         " ANTIDIVE=" + std::to_string(bx_thc_anti_dive(b)) +
         " DEADBAND=" + formatShortNumber(bx_thc_deadband(b));
}

std::string formatLaserFields(const BxPlasmaState* b) {
  return "FREQ=" + formatShortNumber(bx_laser_frequency(b)) + " DUTY=" + formatShortNumber(bx_laser_duty(b)) +
         " GAS=" + gasName(bx_laser_gas(b)) + " PRESSURE=" + formatShortNumber(bx_laser_pressure(b)) +
         " MINPOWER=" + std::to_string(bx_laser_min_power(b));
}

std::string formatPlasmaFields(const BxPlasmaState* b) {
  return "AMPS=" + formatShortNumber(bx_plasma_amps(b)) + " GAS=" + gasName(bx_plasma_gas(b)) +
         " PRESSURE=" + formatShortNumber(bx_plasma_pressure(b));
}

// Looks at the program's value first, then at the machine's settings, the config or a default, and
// notes each choice in sources. A missing voltage or correction limit returns early through fail
// with ok false, an error text and no sources, so check ok before using a target.
ThcTargets resolveThcTargets(const ThcTargetInputs& in) {
  ThcTargets t;
  auto fail = [&t](std::string text) {
    t.ok = false;
    t.error = std::move(text);
    return t;
  };
  t.autoReference = in.autoReference;
  // Auto reference needs no programmed voltage; without it a zero, negative or non-finite voltage
  // ends here.
  if (!t.autoReference && !positive(in.arcVolts))
    return fail(
        "THC not switched on: no target arc voltage - the program's ( @BX#-THC ) line sets neither VOLTAGE "
        "nor AUTOREF=1");
  t.targetVolts = std::isfinite(in.arcVolts) ? in.arcVolts : 0.0;

  std::string sources;
  double delay = 1.0;
  // A program delay of 0 counts as not set, while a machine delay of 0 is a valid choice: program
  // 0 and machine 0.5 give delayMs 500. A negative or non-finite machine delay leaves the 1 s
  // default.
  if (positive(in.programDelay)) {
    delay = in.programDelay;
    sources = "delay: program";
  } else if (std::isfinite(in.machineDelay) && in.machineDelay >= 0) {
    delay = in.machineDelay;
    sources = "delay: machine";
  } else {
    sources = "delay: default 1 s";
  }
  t.delayMs = roundedMs(delay);

  // The cut height matters only where a limit comes from the machine; a program that posts both
  // HEIGHTMAX and HEIGHTMIN gets by without one.
  const bool cutKnown = positive(in.cutHeight);
  const std::string cut = formatTwoDecimals(in.cutHeight);
  if (positive(in.programHeightMax)) {
    t.correctionUp = in.programHeightMax;
    sources += ", up: program";
  } else if (!std::isfinite(in.machineMaxCutHeight) || !cutKnown) {
    return fail(
        "THC not switched on: no upward correction limit - the program posts no HEIGHTMAX and no cut height "
        "to measure Max Cut Height from");
  } else {
    const std::string max = formatTwoDecimals(in.machineMaxCutHeight);
    // The limits are distances from the cut height, not absolute heights: max 10 and cut 4 allow 6
    // upward. A result of 0 or less is refused below.
    t.correctionUp = in.machineMaxCutHeight - in.cutHeight;
    sources += ", up: machine (max " + max + " - cut " + cut + ")";
    if (!positive(t.correctionUp))
      return fail("THC not switched on: Max Cut Height " + max + " mm is not above the cut height " + cut +
                  " mm, so the torch could never correct upward (core/PlasmaMachineParam/MaxCutHeight)");
  }

  if (positive(in.programHeightMin)) {
    t.correctionDown = in.programHeightMin;
    sources += ", down: program";
  } else if (!std::isfinite(in.machineMinCutHeight) || !cutKnown) {
    return fail(
        "THC not switched on: no downward correction limit - the program posts no HEIGHTMIN and no cut "
        "height to measure Min Cut Height from");
  } else {
    const std::string min = formatTwoDecimals(in.machineMinCutHeight);
    // The mirror case: cut 4 and min 1.5 allow 2.5 downward.
    t.correctionDown = in.cutHeight - in.machineMinCutHeight;
    sources += ", down: machine (cut " + cut + " - min " + min + ")";
    if (!positive(t.correctionDown))
      return fail("THC not switched on: Min Cut Height " + min + " mm is not below the cut height " + cut +
                  " mm, so the torch could never correct downward (core/PlasmaMachineParam/MinCutHeight)");
  }

  if (in.programAntiDive > 0) {
    t.antiDive = in.programAntiDive;
    sources += ", anti-dive: program";
  } else {
    // Unlike the correction limits, anti-dive cannot fail the request: a non-finite fallback
    // becomes 0 here and a negative one is raised to 0 below.
    t.antiDive = std::isfinite(in.fallbackAntiDive) ? in.fallbackAntiDive : 0.0;
    sources += ", anti-dive: config";
  }
  if (t.antiDive < 0) t.antiDive = 0;

  if (positive(in.programDeadband)) {
    t.deadband = in.programDeadband;
    sources += ", deadband: program";
  } else {
    t.deadband = std::isfinite(in.fallbackDeadband) ? in.fallbackDeadband : 0.0;
    sources += ", deadband: config";
  }
  t.sources = std::move(sources);
  t.ok = true;
  return t;
}

void encodeThcOn(uint8_t* out, uint32_t motorMask, int32_t delayMs, double up, double down, double antiDive,
                 int zMotor) {
  ThcOnRequest request;
  request.motorMask = motorMask;
  // A negative delay, such as the minimum roundedMs gives for NaN, goes out as 0.
  request.delayMs = delayMs < 0 ? 0 : delayMs;
  request.correctionUp = saturatedFloat(up);
  request.correctionDown = saturatedFloat(down);
  request.antiDive = saturatedFloat(antiDive);
  request.zMotor = static_cast<uint8_t>(zMotor);
  encodeThcOnRequest(out, request);
}

}  // namespace bxtarvik
