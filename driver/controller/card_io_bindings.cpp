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
#include "link/card_session.h"
#include "platform/clock.h"
#include "wire/config_messages.h"

namespace bxtarvik {
namespace {

struct Binding {
  std::string signal, device, pin;
  bool activeLow;
};

// The first resolved binding of signal (on device, when not empty) whose pin is
// one of the board's inputs; false when none.
bool inputWord(BxIO* io, const BoardInfo& board, const std::string& signal, uint16_t* word,
               std::string* shortName) {
  const int count = bxAPI_io_binding_count(io);
  for (int i = 0; i < count; ++i) {
    if (bxAPI_io_binding_status(io, i) != 1 || signal != bxAPI_io_binding_signal(io, i)) continue;
    const std::string pin = bxAPI_io_binding_pin(io, i);
    for (const IoPoint& p : board.inputs) {
      if (p.shortName != pin) continue;
      *word = static_cast<uint16_t>(p.index | (bxAPI_io_binding_active_low(io, i) ? 0x8000 : 0));
      *shortName = p.shortName;
      return true;
    }
  }
  return false;
}

}  // namespace

const BoardInfo& BxTarvikController::currentBoard() const { return boardOrDefault(boardId); }

void BxTarvikController::registerIoDevice() {
  BxIO* catalogue = io();
  if (catalogue == nullptr) return;
  const BoardInfo& board = currentBoard();
  ioPoints_.registerCard(board, cardInfo, config_.spindles, config_.laserKind);
  thc.registerIo(catalogue);
  ioPoints_.registerAbsentBoards(board);
  ethercat.registerIo(catalogue);
}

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
    if (device.empty() || device == board.name || boardByName(device) == nullptr) continue;
    bxAPI_io_binding_set_device(catalogue, j, board.name.c_str());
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

  for (int k = 0; k < 4; ++k) {
    const std::string signal = k == 0 ? "Probe" : "Probe " + std::to_string(k);
    uint16_t word = 0xFFFF;
    std::string name;
    if (inputWord(catalogue, board, signal, &word, &name)) {
      logInfo("PROBE input resolved: " + signal + " = " + name + ((word & 0x8000) ? " (active-low)" : ""));
    } else {
      word = 0xFFFF;
    }
    probeInputBits[static_cast<size_t>(k)] = word;
  }

  if (planner_ == nullptr || config_.axes.empty()) return;
  std::array<int, 64> axisOf;
  axisOf.fill(-1);
  const int entries = bxAPI_tp_motor_map_count(planner_);
  for (int i = 0; i < entries; ++i) {
    BxMotorMap entry;
    if (bxAPI_tp_motor_map_get(planner_, i, &entry) && entry.motor_idx >= 0 && entry.motor_idx < 64)
      axisOf[static_cast<size_t>(entry.motor_idx)] = entry.axis_idx;
  }
  static const char kLetters[] = "XYZABCUVW";
  std::string summary;
  auto note = [&](const std::string& item) { summary += (summary.empty() ? "" : ", ") + item; };
  for (MotorRecord& r : config_.axes) {
    const int m = r.motor;
    if (m < 0 || m > 63) continue;
    const std::string enableSignal = "Motor " + std::to_string(m) + " Enable";
    for (int i = 0; i < count; ++i) {
      if (bxAPI_io_binding_status(catalogue, i) != 1 ||
          enableSignal != bxAPI_io_binding_signal(catalogue, i) ||
          board.name != bxAPI_io_binding_device(catalogue, i))
        continue;
      const std::string pin = bxAPI_io_binding_pin(catalogue, i);
      const uint16_t n = outputPinNumber(board, pin);
      if (n > 31 || bxAPI_io_binding_active_low(catalogue, i)) {
        logError(23020,
                 "'" + enableSignal + "' on " + pin +
                     ": the controller switches a motor's enable itself only on outputs 0-31, active-high - "
                     "pick one of those, or use the machine's 'Enable' instead");
      } else {
        r.ampEnable = n;
        note("motor " + std::to_string(m) + " enable " + pin);
      }
      break;
    }
    const int axis = axisOf[static_cast<size_t>(m)];
    if (axis < 0 || axis > 8) continue;
    const std::string letter(1, kLetters[axis]);
    struct Switch {
      std::string signal;
      const char* tag;
      int32_t* field;
    };
    const Switch switches[] = {{letter + " Home", "home", &r.homeSensor},
                               {"Limit " + letter + " -", "limit-", &r.limitLo},
                               {"Limit " + letter + " +", "limit+", &r.limitHi}};
    for (const Switch& s : switches) {
      uint16_t word = 0;
      std::string name;
      if (!inputWord(catalogue, board, s.signal, &word, &name)) continue;
      *s.field = word;
      note(letter + " " + s.tag + " " + name);
    }
    uint16_t word = 0;
    std::string name;
    if (inputWord(catalogue, board, "Motor " + std::to_string(m) + " Home", &word, &name)) {
      r.homeSensor = word;
      note("motor " + std::to_string(m) + " home " + name);
    }
  }
  if (!summary.empty()) logInfo("axis switches resolved: " + summary);
}

std::string BxTarvikController::analogOutputUser(int channel) const {
  for (const MotorRecord& m : config_.axes) {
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

void BxTarvikController::pushAnalogOutputs() {
  const std::span<AnalogOutputPoint> outputs = ioPoints_.analogOutputs();
  for (int n = 0; n < static_cast<int>(outputs.size()); ++n) {
    AnalogOutputPoint& ao = outputs[static_cast<size_t>(n)];
    if (ao.handle == nullptr) continue;
    double v = bxAPI_io_read(ao.handle);
    if (!std::isfinite(v)) v = 0;
    v = std::clamp(v, -10.0, 10.0);
    const double last = ao.lastValue;
    const bool changedByPc = std::isnan(last) || std::fabs(v - last) >= 0.0005;
    const double s = analogOutputValue(n);
    if (!changedByPc && (std::isnan(s) || std::fabs(s - last) < 0.0005)) continue;
    const std::string user = analogOutputUser(n);
    if (!user.empty()) {
      const int64_t now = clock_.nowNs();
      if (changedByPc && std::fabs(v) > 0.0005 && now - ao.lastWarningNs >= 1'000'000'000) {
        ao.lastWarningNs = now;
        char pin[16];
        std::snprintf(pin, sizeof pin, "%02d", n);
        logError(23011, "analog output " + std::to_string(n) + " is driven by " + user +
                            " - set its output to Disabled (or move it) to use AO." + pin + " from here");
      }
      const double shown = std::isnan(s) ? 0.0 : s;
      bxAPI_io_write(ao.handle, shown);
      ao.lastValue = shown;
      continue;
    }
    uint8_t message[kAnalogOutBytes];
    encodeAnalogOut(AnalogOut{n, static_cast<float>(v)}, message);
    if (!card_.socket().sendTo(message, sizeof message, config_.deviceIp, config_.devicePort)) return;
    ao.lastValue = v;
  }
}

}  // namespace bxtarvik
