/*
 * Compares what a machine file sets up with what its user may expect of it, and words the
 * difference for the run's summary. Both functions that return text give an empty string when they
 * have nothing to report. A lack found by the thread check is meant to be handed on as the reason
 * put into the planner's thread notices, which are rewritten or dropped in place. Nothing is kept
 * between calls.
 */
#include "machine_checks.h"

#include <filesystem>

namespace {

// A failed read comes back empty just as an empty value does, so callers need only test for empty.
std::string text_at(const std::string& config, const std::string& key) {
  char text[256] = {};
  if (bx_config_get_string(config.c_str(), key.c_str(), text, sizeof text, "") < 0) return {};
  return text;
}

// The element of tarvik.spindles that is spindle 0 ("index", else its place).
std::string spindle_zero(const std::string& config) {
  const int count = bx_config_array_len(config.c_str(), "tarvik.spindles");
  for (int j = 0; j < count; ++j) {
    const std::string at = "tarvik.spindles[" + std::to_string(j) + "]";
    // The place is the default: a first element without "index" matches, while one with "index": 1
    // is passed over in favour of a later one with 0. The first match wins.
    if (bx_config_get_int(config.c_str(), (at + ".index").c_str(), j) == 0) return at;
  }
  return {};
}

// Searched for word for word in the planner's notices, so it has to stay equal to the planner's
// wording, or those notices pass through unchanged.
constexpr const char* kThreadNotice = ": this machine cannot keep its axes in step with the spindle";

}  // namespace

std::string thread_sync_lack(const std::string& config, BxTP* tp) {
  // The checks run from spindle to encoder to motors, and only the first lack is reported.
  const std::string spindle = spindle_zero(config);
  const std::string output = spindle.empty() ? "" : text_at(config, spindle + ".outputType");
  if (output.empty() || output == "none") {
    return "the machine file sets up no spindle 0 (tarvik.spindles, an element with \"index\": 0 and an "
           "\"outputType\")";
  }
  if (text_at(config, spindle + ".feedback.source") != "encoder" ||
      bx_config_get_int(config.c_str(), (spindle + ".feedback.countsPerRev").c_str(), 0) <= 0) {
    return "spindle 0 of the machine file has no encoder (" + spindle +
           ".feedback: {\"source\": \"encoder\", \"countsPerRev\": its counts per revolution})";
  }
  bool axis_motor = false;
  for (int i = 0, n = bxAPI_tp_motor_map_count(tp); i < n; ++i) {
    BxMotorMap m;
    // m is not initialised, so its fields may be read only after the call has succeeded; the order
    // of the tests matters.
    if (bxAPI_tp_motor_map_get(tp, i, &m) && m.is_master && m.axis_idx >= 0 && m.axis_idx <= 2)
      axis_motor = true;
  }
  if (!axis_motor) return "the machine file maps no motor to X, Y or Z (axes[].master_motor)";
  return {};
}

void explain_thread_notices(std::vector<std::string>& notices, const std::string& lack, bool on_card) {
  for (auto it = notices.begin(); it != notices.end();) {
    const size_t at = it->find(kThreadNotice);
    if (at == std::string::npos) {
      ++it;
      continue;
    }
    if (lack.empty() && !on_card) {
      // erase gives the element after the removed one, so the loop must not step on here as well.
      it = notices.erase(it);
      continue;
    }
    const std::string why =
        lack.empty() ? "the card took no spindle set-up it can follow (see the driver's messages)" : lack;
    *it = it->substr(0, at) + ": the card cannot keep the axes in step with the spindle - " + why +
          ". The thread is cut as plain feed moves at lead x S, which will not make a usable thread.";
    ++it;
  }
}

std::string machine_type_notice(const std::string& config) {
  const std::string type = text_at(config, "machine_type");
  if (type.empty() || type == "mill" || type == "lathe") return {};
  if (type != "plasma") {
    return "machine_type \"" + type +
           "\" is no kind the core knows: it reads only \"lathe\" from machine_type, so this machine runs "
           "programs as a mill does";
  }
  std::vector<std::string> lacks;
  // The default of 0 makes a missing setting count as not enabled.
  if (bx_config_get_bool(config.c_str(), "tarvik.thc.enabled", 0) != 1)
    lacks.push_back("no torch height control (tarvik.thc.enabled)");
  if (bx_config_get_bool(config.c_str(), "tarvik.plasmaConsole.enabled", 0) != 1)
    lacks.push_back("no plasma unit (tarvik.plasmaConsole.enabled)");
  const std::filesystem::path charts = std::filesystem::path(config).parent_path() / "cutcharts";
  std::error_code ec;
  // With the error code passed in, a folder that cannot be examined counts as missing instead of
  // throwing.
  if (!std::filesystem::is_directory(charts, ec))
    lacks.push_back("no cut chart (a cutcharts folder beside it)");
  if (lacks.empty()) return {};
  std::string list;
  // Joins one as "a", two as "a and b", three as "a, b and c".
  for (size_t i = 0; i < lacks.size(); ++i)
    list += (i == 0 ? "" : i + 1 == lacks.size() ? " and " : ", ") + lacks[i];
  return "machine_type \"plasma\" sets up no plasma table: the core reads only \"lathe\" from machine_type, "
         "and this machine file has " +
         list + ", so it runs as a mill - see examples/plasma";
}
