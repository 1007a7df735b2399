// The card's points in the catalogue, beside the THC's and EtherCAT's, and
// the profile's I/O bindings fitted to the card in session: bindings made
// for another board model move to the same pins of the connected one, the
// catalogue resolves them, and a few signals become words the card needs
// itself (probe inputs, motor enable outputs, home and limit switches). Also
// the analog outputs the PC writes, sent to the card.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "controller/controller.h"
#include "link/card_input_words.h"
#include "link/card_session.h"
#include "platform/clock.h"
#include "wire/config_messages.h"

namespace bxtarvik {
// The board is looked up from boardId at each call and not cached, so a caller gets the model that
// boardId names at that moment.
const BoardInfo& BxTarvikController::currentBoard() const { return boardOrDefault(boardId); }

// Bindings can only resolve against points that are already in the catalogue, so
// resolveIoBindings() calls this before it touches any binding. Without a catalogue nothing is
// registered.
void BxTarvikController::registerIoDevice() {
  BxIO* catalogue = io();
  if (catalogue == nullptr) return;
  const BoardInfo& board = currentBoard();
  ioPoints_.registerCard(board, cardInfo, config_.spindles, config_.laserKind);
  thc.registerIo(catalogue);
  ioPoints_.registerAbsentBoards(board);
  ethercat.registerIo(catalogue);
}

// The stages build on each other: register the points, move bindings to the connected board, let
// the catalogue resolve them, then derive the probe and switch words from the resolved result.
// Moving a binding after the resolve call would leave its status describing the old board.
void BxTarvikController::resolveIoBindings() {
  BxIO* catalogue = io();
  if (catalogue == nullptr) return;
  registerIoDevice();
  const BoardInfo& board = currentBoard();

  int moved = 0;
  std::string firstOld;
  const int count = bxAPI_io_binding_count(catalogue);
  for (int j = 0; j < count; ++j) {
    const std::string device = bxAPI_io_binding_device(catalogue, j);
    // Left alone are bindings without a device, those already on this board, and those whose
    // device is not a board model at all, since a pin number only carries over between board
    // models.
    if (device.empty() || device == board.name || boardByName(device) == nullptr) continue;
    bxAPI_io_binding_set_device(catalogue, j, board.name.c_str());
    // The device name is replaced in either case, but only a move between boards that really
    // differ is counted and reported. firstOld keeps the first such name, so the message names one
    // old board even when bindings came from several.
    if (!sameBoardInfo(device, board.name)) {
      if (moved++ == 0) firstOld = device;
    }
  }
  if (moved > 0) {
    char text[320];
    std::snprintf(
        text, sizeof text,
        "This profile's I/O was set up for the Tarvik %s, but the board connected is the %s. %d signal(s) "
        "were moved to the same pin numbers on the %s: check them in Config → Inputs/Outputs, then press "
        "Save.",
        firstOld.c_str(), board.name.c_str(), moved, board.name.c_str());
    logError(21022, text);
  }

  const int failures = bxAPI_io_resolve_bindings(catalogue);
  // Status 2 is a failed binding and is logged with the catalogue's own error text. Status 1 is a
  // resolved one, logged only if the binding asks for it. Any other status passes silently.
  for (int j = 0; j < count; ++j) {
    const std::string signal = bxAPI_io_binding_signal(catalogue, j);
    const int status = bxAPI_io_binding_status(catalogue, j);
    if (status == 2) {
      logError(23019, "io binding '" + signal + "': " + bxAPI_io_binding_error(catalogue, j));
    } else if (status == 1 && bxAPI_io_binding_log(catalogue, j)) {
      logInfo("io signal '" + signal + "' -> " + bxAPI_io_binding_device(catalogue, j) + "/" +
              bxAPI_io_binding_pin(catalogue, j) +
              (bxAPI_io_binding_active_low(catalogue, j) ? " (active-low)" : ""));
    }
  }
  if (failures > 0)
    logError(23019, std::to_string(failures) + " io binding(s) could not be mapped to device I/O");

  // A copy of every binding, resolved or not, with the last field telling which. The max() keeps a
  // negative count from turning into a huge size_t in reserve().
  std::vector<BindingRecord> bindings;
  bindings.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int j = 0; j < count; ++j) {
    bindings.push_back({bxAPI_io_binding_signal(catalogue, j), bxAPI_io_binding_device(catalogue, j),
                        bxAPI_io_binding_pin(catalogue, j), bxAPI_io_binding_active_low(catalogue, j) != 0,
                        bxAPI_io_binding_status(catalogue, j) == 1});
  }
  const ProbeInputs probes = planProbeInputs(bindings, board);
  for (const std::string& line : probes.resolved) logInfo(line);
  probeInputBits = probes.words;

  // The probe words above are set even without a planner or axes; only the switch words need the
  // motor map.
  if (planner_ == nullptr || config_.axes.empty()) return;
  // Indexed by motor, holding the axis, with -1 for a motor the map does not name. An entry with
  // motor_idx 3 and axis_idx 1 sets axisOf[3] to 1.
  std::vector<int> axisOf(64, -1);
  const int entries = bxAPI_tp_motor_map_count(planner_);
  for (int i = 0; i < entries; ++i) {
    BxMotorMap entry;
    if (bxAPI_tp_motor_map_get(planner_, i, &entry) && entry.motor_idx >= 0 && entry.motor_idx < 64)
      axisOf[static_cast<size_t>(entry.motor_idx)] = entry.axis_idx;
  }
  AxisSwitchWords words = planAxisSwitches(config_.axes, axisOf, bindings, board);
  for (const DownloadReport& r : words.refusals) logError(r.code, r.text);
  // The planned records replace the ones in use even when some switches were refused; the refusals
  // are only logged.
  config_.axes = std::move(words.axes);
  if (!words.summary.empty()) logInfo("axis switches resolved: " + words.summary);
}

// Returns the first user found, in the order motors, spindles, laser. An empty string means the
// channel is free, and callers test for exactly that.
std::string BxTarvikController::analogOutputUser(int channel) const {
  for (const MotorRecord& m : config_.axes) {
    // A motor the card does not have claims no channel: with motorCount 6, motor 6 is skipped.
    // Until cardInfo is valid, any motor number from 0 up counts.
    if (m.motor < 0 || (cardInfo.valid && m.motor >= cardInfo.motorCount)) continue;
    if (m.outputType == MotorOutputKind::kAnalog && m.outputId == channel)
      return "motor " + std::to_string(m.motor);
  }
  const std::vector<SpindleRecord>& list = !spindles.empty() ? spindles : config_.spindles;
  for (size_t i = 0; i < list.size(); ++i) {
    if (isAnalogSpindle(list[i].output) && list[i].channel == channel) return "spindle " + std::to_string(i);
  }
  if (config_.laserKind == LaserKind::Dac && config_.laserChannel == channel) return "the laser";
  return "";
}

// An output needs attention when the PC wrote a new value or when analogOutputValue() has moved
// away from the last one recorded. A free channel is then sent to the card; a used one has its
// catalogue value put back instead.
void BxTarvikController::pushAnalogOutputs() {
  const std::span<AnalogOutputPoint> outputs = ioPoints_.analogOutputs();
  for (int n = 0; n < static_cast<int>(outputs.size()); ++n) {
    AnalogOutputPoint& ao = outputs[static_cast<size_t>(n)];
    if (ao.handle == nullptr) continue;
    double v = bxAPI_io_read(ao.handle);
    if (!std::isfinite(v)) v = 0;
    v = std::clamp(v, -10.0, 10.0);
    const double last = ao.lastValue;
    // A NaN lastValue means nothing is recorded yet and forces a pass. Otherwise steps under
    // 0.0005 are ignored: from 2.5, a write of 2.5003 is no change but 2.501 is.
    const bool changedByPc = std::isnan(last) || std::fabs(v - last) >= 0.0005;
    const double s = analogOutputValue(n);
    // If s is NaN there is nothing to compare, so only a PC write matters. If last is 2.5 and s
    // reads 0, the code goes on although the PC wrote nothing, and a free channel gets its 2.5
    // again.
    if (!changedByPc && (std::isnan(s) || std::fabs(s - last) < 0.0005)) continue;
    const std::string user = analogOutputUser(n);
    if (!user.empty()) {
      const int64_t now = clock_.nowNs();
      // At most one warning per second for each output, and only for a nonzero request, so writing
      // 0 to a used channel stays quiet.
      if (changedByPc && std::fabs(v) > 0.0005 && now - ao.lastWarningNs >= 1'000'000'000) {
        ao.lastWarningNs = now;
        char pin[16];
        std::snprintf(pin, sizeof pin, "%02d", n);
        logError(23011, "analog output " + std::to_string(n) + " is driven by " + user +
                            " - set its output to Disabled (or move it) to use AO." + pin + " from here");
      }
      const double shown = std::isnan(s) ? 0.0 : s;
      // Recording the same value that is written back makes the next call see no PC change, so a
      // single write is not reported again and again.
      bxAPI_io_write(ao.handle, shown);
      ao.lastValue = shown;
      continue;
    }
    uint8_t message[kAnalogOutBytes];
    encodeAnalogOut(AnalogOut{n, static_cast<float>(v)}, message);
    // lastValue is left as it was when the send fails, so this output still counts as changed and
    // is tried again at the next call, together with the outputs after it.
    if (!card_.socket().sendTo(message, sizeof message, config_.deviceIp, config_.devicePort)) return;
    ao.lastValue = v;
  }
}

}  // namespace bxtarvik
