// The connected card as a device of the planner's I/O catalogue: its digital
// points under the board's name, analog inputs and outputs, encoder and
// following-error registers, aux spindle and laser registers, the ladder
// device of the boards that run one, and every other board model as "not
// connected" so that bindings to any board can be edited.

#include <algorithm>
#include <cstdio>

#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "controller/controller.h"

namespace bxtarvik {
namespace {

// The format must take exactly one int. Text beyond 95 characters is cut off.
std::string printf2(const char* format, int value) {
  char text[96];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// With refs, each point's handle is stored beside its index on the board, so a value can be
// matched to its pin later. With a null refs the points are only listed in the catalogue and no
// handle is asked for, which is how boards that are not connected are entered.
void registerPoints(BxIO* io, int device, const std::vector<IoPoint>& points, int kind,
                    std::vector<PointRef>* refs) {
  for (const IoPoint& point : points) {
    void* handle = nullptr;
    bxAPI_io_register_io(io, device, point.shortName.c_str(), point.label.c_str(), kind,
                         refs ? &handle : nullptr);
    if (refs) refs->push_back({handle, point.index});
  }
}

void registerAnalogInputs(BxIO* io, int device, std::array<void*, 16>* handles) {
  for (int n = 0; n < 16; ++n) {
    void** out = handles ? &(*handles)[static_cast<size_t>(n)] : nullptr;
    bxAPI_io_register_io(io, device, printf2("AI.%02d", n).c_str(), "Analog input", 0, out);
  }
}

bool isLadderBoard(uint16_t id) { return id == kBoardQMX50 || id == kBoardR56 || id == kBoardQN70; }

}  // namespace

// A boardId of 0, or one that boardById() does not know, gives the default board, so callers can
// use the reference without a check.
const BoardInfo& BxTarvikController::currentBoard() const {
  if (boardId != 0) {
    if (const BoardInfo* board = boardById(boardId)) return *board;
  }
  return defaultBoard();
}

// The name must match a short name of the current board's outputs exactly. 0xFFFF stands for no
// pin, so it cannot also be used as a pin index.
uint16_t BxTarvikController::outputPinNumber(const std::string& shortName) const {
  if (shortName.empty()) return 0xFFFF;
  for (const IoPoint& point : currentBoard().outputs) {
    if (point.shortName == shortName) return static_cast<uint16_t>(point.index);
  }
  return 0xFFFF;
}

// The first resolved binding of this signal on the current board decides, and the search ends
// there. If its pin is not one of the board's outputs, the result is 0xFFFF and *pin keeps what it
// held.
uint16_t BxTarvikController::outputPinForSignal(const std::string& signal, std::string* pin) const {
  BxIO* catalogue = io();
  if (catalogue == nullptr) return 0xFFFF;
  const std::string& device = currentBoard().name;
  const int count = bxAPI_io_binding_count(catalogue);
  for (int i = 0; i < count; ++i) {
    if (bxAPI_io_binding_status(catalogue, i) != 1) continue;
    if (signal != bxAPI_io_binding_signal(catalogue, i)) continue;
    if (device != bxAPI_io_binding_device(catalogue, i)) continue;
    const std::string bound = bxAPI_io_binding_pin(catalogue, i);
    const uint16_t number = outputPinNumber(bound);
    if (number != 0xFFFF && pin != nullptr) *pin = bound;
    return number;
  }
  return 0xFFFF;
}

// Refuses a channel only on evidence: without valid card info every channel is taken to exist, and
// a reported count of 0 sets no limit.
bool BxTarvikController::motorChannelExists(const MotorRecord& record) const {
  if (!cardInfo.valid) return true;
  if (record.outputType == MotorOutputKind::kAnalog) {
    // Analog motor outputs are accepted on kBoardQMX50 alone, but a boardId of 0 names no board
    // yet and is let through.
    if (boardId != 0 && boardId != kBoardQMX50) return false;
    // Channels count from 0, so with a dacCount of 6 the ids 0 to 5 pass and 6 is refused.
    if (cardInfo.dacCount > 0 && record.outputId >= cardInfo.dacCount) return false;
    return true;
  }
  // Only step generator outputs are held against stepgenCount; the remaining output types pass.
  return !(cardInfo.stepgenCount > 0 && record.outputType == MotorOutputKind::kStepGenerator &&
           record.outputId >= cardInfo.stepgenCount);
}

// Builds the whole catalogue anew at each call. The old points and every handle kept from them are
// dropped first, so a point that is not registered this time ends with a null handle, not one from
// an earlier board or profile.
void BxTarvikController::registerIoDevice() {
  BxIO* catalogue = io();
  if (catalogue == nullptr) return;

  bxAPI_io_clear_available(catalogue);
  cardInputPoints.clear();
  cardOutputPoints.clear();
  analogInputHandles.fill(nullptr);

  const BoardInfo& board = currentBoard();
  const int device =
      bxAPI_io_register_device(catalogue, board.name.c_str(), ("TARVIK " + board.name).c_str());
  // Kind 0 registers inputs and kind 1 outputs, here and in the calls below.
  registerPoints(catalogue, device, board.inputs, 0, &cardInputPoints);
  registerPoints(catalogue, device, board.outputs, 1, &cardOutputPoints);

  auxSpindleEnable.fill(nullptr);
  auxSpindleCommand.fill(nullptr);
  auxSpindleActual.fill(nullptr);
  const int spindleCount = static_cast<int>(config().spindles.size());
  // Spindle 0 gets no aux device, and the handle arrays are indexed by spindle number, so slot 0
  // stays null. With three spindles in the profile, SpindleAux01 and SpindleAux02 are registered,
  // less any whose output is None. The limit of 12 keeps the slot at 11 or below.
  for (int i = 1; i < 12 && i < spindleCount; ++i) {
    if (config().spindles[static_cast<size_t>(i)].output == SpindleOutputKind::None) continue;
    const int aux = bxAPI_io_register_device(catalogue, printf2("SpindleAux%02d", i).c_str(),
                                             printf2("Aux spindle %d", i).c_str());
    const size_t slot = static_cast<size_t>(i);
    bxAPI_io_register_reg(catalogue, aux, "Enable", printf2("Aux spindle %d on (1/0)", i).c_str(), 0,
                          &auxSpindleEnable[slot]);
    bxAPI_io_register_reg(catalogue, aux, "RPMCommand",
                          printf2("Aux spindle %d command (signed RPM)", i).c_str(), 0,
                          &auxSpindleCommand[slot]);
    bxAPI_io_register_reg(catalogue, aux, "RPMActual", printf2("Aux spindle %d measured RPM", i).c_str(), 0,
                          &auxSpindleActual[slot]);
  }

  // The laser registers exist only for a PWM laser. For the other kinds all the handles stay null,
  // so code using them has to check first.
  laserHandles.fill(nullptr);
  if (config().laserKind == LaserKind::Pwm) {
    bxAPI_io_register_reg(catalogue, device, "LASER.TEST_MS",
                          "Laser test pulse: write its length in ms to fire it (machine disabled)", 0,
                          &laserHandles[0]);
    bxAPI_io_register_reg(catalogue, device, "LASER.TEST_PCT", "Laser test pulse power (%)", 1,
                          &laserHandles[1]);
    bxAPI_io_register_reg(catalogue, device, "LASER.STATE", "Laser state, as the controller runs it", 0,
                          &laserHandles[2]);
    bxAPI_io_register_reg(catalogue, device, "LASER.DUTY", "Laser power applied (%)", 0, &laserHandles[3]);
  }

  registerAnalogInputs(catalogue, device, &analogInputHandles);

  // Resets the whole point, its last value and warning time included, so what was recorded for the
  // previous registration is not compared with new writes.
  for (AnalogOutputPoint& ao : analogOutputPoints) ao = AnalogOutputPoint{};
  // The card's own DAC count is used up to 8, and 8 is assumed when it is not known: a dacCount of
  // 6 gives AO.00 to AO.05, while 12 is held to 8.
  analogOutputCount = cardInfo.valid && cardInfo.dacCount > 0 ? std::min(cardInfo.dacCount, 8) : 8;
  for (int n = 0; n < analogOutputCount; ++n) {
    bxAPI_io_register_io(catalogue, device, printf2("AO.%02d", n).c_str(),
                         printf2("Analog output %d (-10..+10 V)", n).c_str(), 1,
                         &analogOutputPoints[static_cast<size_t>(n)].handle);
  }

  encoderHandles.fill(nullptr);
  followErrorHandles.fill(nullptr);
  // The same rule for encoders, with a ceiling of 16 and 12 assumed when the card has not reported
  // a count. The ceiling bounds the index into encoderHandles.
  const int encoders = cardInfo.valid && cardInfo.encoderCount > 0 ? std::min(cardInfo.encoderCount, 16) : 12;
  for (int n = 0; n < encoders; ++n) {
    bxAPI_io_register_reg(catalogue, device, printf2("Encoder%d", n).c_str(),
                          printf2("Encoder %d count (raw, counts)", n).c_str(), 0,
                          &encoderHandles[static_cast<size_t>(n)]);
  }
  // Motors are held to 20 and also default to 12. Handles past the count stay null.
  const int motors = cardInfo.valid && cardInfo.motorCount > 0 ? std::min(cardInfo.motorCount, 20) : 12;
  for (int n = 0; n < motors; ++n) {
    bxAPI_io_register_reg(catalogue, device, printf2("Motor%d.FollowError", n).c_str(),
                          printf2("Motor %d following error (counts)", n).c_str(), 0,
                          &followErrorHandles[static_cast<size_t>(n)]);
  }

  // The ladder is a device of its own, not part of the board's points. Its bits, words and
  // registers are registered with a null handle pointer, so this method keeps nothing with which
  // to read or write them.
  if (isLadderBoard(board.boardId)) {
    const int ladder = bxAPI_io_register_device(catalogue, "Ladder", "Tarvik ladder (Brennix device)");
    for (int n = 0; n < 32; ++n) {
      bxAPI_io_register_io(catalogue, ladder, printf2("CB%d", n).c_str(),
                           printf2("Ladder Control Bit CB:%d (shared both ways)", n).c_str(), 1, nullptr);
    }
    for (int n = 0; n < 50; ++n) {
      bxAPI_io_register_io(catalogue, ladder, printf2("CW%d", n).c_str(),
                           printf2("Ladder Control Word CW:%d (shared both ways)", n).c_str(), 1, nullptr);
    }
    const char* registers[][2] = {{"Running", "Ladder running (1/0)"},
                                  {"ScanHz", "Ladder scans per second"},
                                  {"ScanUs", "Ladder last scan (microseconds)"},
                                  {"MaxScanUs", "Ladder longest scan (microseconds)"},
                                  {"AuxRequest", "Last Aux request from the ladder (0-15)"},
                                  {"AuxCount", "Aux requests from the ladder since connect"}};
    for (const auto& reg : registers) bxAPI_io_register_reg(catalogue, ladder, reg[0], reg[1], 0, nullptr);
  }

  thc.registerIo(catalogue);

  // Lists the other models by name, so a binding to one of them still finds its device and pins
  // when edited. An id whose board has the connected board's name is skipped, which keeps that
  // device from being registered a second time as not connected. No handles are kept, since there
  // is no card behind these points.
  for (const uint16_t id : boardIdList()) {
    const BoardInfo* other = boardById(id);
    if (other == nullptr || other->name == board.name) continue;
    const int absent = bxAPI_io_register_device(catalogue, other->name.c_str(),
                                                ("TARVIK " + other->name + " (not connected)").c_str());
    registerPoints(catalogue, absent, other->inputs, 0, nullptr);
    registerPoints(catalogue, absent, other->outputs, 1, nullptr);
    registerAnalogInputs(catalogue, absent, nullptr);
  }

  ethercat.registerIo(catalogue);
}

}  // namespace bxtarvik
