// Registration of the card's points in the planner's catalogue, and the
// board lookups that read the same tables.

#include "link/card_io_points.h"

#include <algorithm>
#include <cstdio>

#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"

namespace bxtarvik {
namespace {

// The format must take exactly one int, as nothing checks it. Text past 95 characters is cut off.
std::string pointName(const char* format, int value) {
  char text[96];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// With refs null the points are registered but no handles are asked for or kept.
void registerDigitalPoints(BxIO* io, int device, const std::vector<IoPoint>& points, int kind,
                           std::vector<PointRef>* refs) {
  for (const IoPoint& point : points) {
    void* handle = nullptr;
    bxAPI_io_register_io(io, device, point.shortName.c_str(), point.label.c_str(), kind,
                         refs ? &handle : nullptr);
    // Keeps the card's point number beside the handle because list position is no substitute: on
    // the R56 the entry at position 16 is input 62.
    if (refs) refs->push_back({handle, point.index});
  }
}

void registerAnalogInputPoints(BxIO* io, int device, std::array<void*, 16>* handles) {
  for (int n = 0; n < 16; ++n) {
    void** out = handles ? &(*handles)[static_cast<size_t>(n)] : nullptr;
    bxAPI_io_register_io(io, device, pointName("AI.%02d", n).c_str(), "Analog input", 0, out);
  }
}

}  // namespace

bool boardRunsLadder(uint16_t boardId) {
  return boardId == kBoardQMX50 || boardId == kBoardR56 || boardId == kBoardQN70;
}

// An id of 0 and an id the catalogue does not know both end at the default board, so callers get a
// usable reference without a null check.
const BoardInfo& boardOrDefault(uint16_t boardId) {
  if (boardId != 0) {
    if (const BoardInfo* board = boardById(boardId)) return *board;
  }
  return defaultBoard();
}

// 0xFFFF means no such output. The match is on the short name, so on the R56 "DO.HwEN" gives 8,
// while the full name "1DO.HwEN" finds nothing.
uint16_t outputPinNumber(const BoardInfo& board, const std::string& shortName) {
  if (shortName.empty()) return 0xFFFF;
  for (const IoPoint& point : board.outputs) {
    if (point.shortName == shortName) return static_cast<uint16_t>(point.index);
  }
  return 0xFFFF;
}

uint16_t outputPinForSignal(BxIO* catalogue, const BoardInfo& board, const std::string& signal,
                            std::string* pin) {
  if (catalogue == nullptr) return 0xFFFF;
  const int count = bxAPI_io_binding_count(catalogue);
  for (int i = 0; i < count; ++i) {
    // Only bindings with status 1 are considered; the others are passed over whatever their
    // signal.
    if (bxAPI_io_binding_status(catalogue, i) != 1) continue;
    if (signal != bxAPI_io_binding_signal(catalogue, i)) continue;
    if (board.name != bxAPI_io_binding_device(catalogue, i)) continue;
    const std::string bound = bxAPI_io_binding_pin(catalogue, i);
    const uint16_t number = outputPinNumber(board, bound);
    if (number != 0xFFFF && pin != nullptr) *pin = bound;
    // The first binding that matches signal and device settles the answer. If its pin is not an
    // output of the board the result is 0xFFFF, later bindings are not looked at, and the caller's
    // pin text stays as it was.
    return number;
  }
  return 0xFFFF;
}

// Refuses a channel only on evidence: without a valid card report, or with a count of zero, the
// matching limit is not applied. Channel ids count from zero, so with 8 DACs ids 0 to 7 pass and 8
// is refused.
bool motorChannelExists(const MotorRecord& record, uint16_t boardId, const CardInfo& card) {
  if (!card.valid) return true;
  if (record.outputType == MotorOutputKind::kAnalog) {
    // A board id of 0 is let through here, leaving the DAC count to decide.
    if (boardId != 0 && boardId != kBoardQMX50) return false;
    if (card.dacCount > 0 && record.outputId >= card.dacCount) return false;
    return true;
  }
  // Output kinds other than analog and step generator reach this line and pass.
  return !(card.stepgenCount > 0 && record.outputType == MotorOutputKind::kStepGenerator &&
           record.outputId >= card.stepgenCount);
}

// Null without a planner; both registration methods then return before changing anything.
BxIO* CardIoPoints::catalogue() const { return planner_ ? bxAPI_tp_io(planner_) : nullptr; }

void CardIoPoints::registerCard(const BoardInfo& board, const CardInfo& card,
                                const std::vector<SpindleRecord>& spindles, LaserKind laser) {
  BxIO* catalogue = this->catalogue();
  if (catalogue == nullptr) return;

  bxAPI_io_clear_available(catalogue);
  // Handles from an earlier registration are dropped together with the list they came from, so
  // later writes go to the points registered below.
  inputs_.clear();
  outputs_.clear();
  analogInputs_.fill(nullptr);

  const int device =
      bxAPI_io_register_device(catalogue, board.name.c_str(), ("TARVIK " + board.name).c_str());
  registerDigitalPoints(catalogue, device, board.inputs, 0, &inputs_);
  registerDigitalPoints(catalogue, device, board.outputs, 1, &outputs_);

  // Cleared before the loop so that slots of spindles skipped below stay null instead of keeping
  // an earlier handle.
  auxEnable_.fill(nullptr);
  auxCommand_.fill(nullptr);
  auxActual_.fill(nullptr);
  const int spindleCount = static_cast<int>(spindles.size());
  // Starts at 1, so spindle 0 gets no auxiliary device, and slot i belongs to spindle i. Three
  // spindle records give at most SpindleAux01 and SpindleAux02.
  for (int i = 1; i < 12 && i < spindleCount; ++i) {
    if (spindles[static_cast<size_t>(i)].output == SpindleOutputKind::None) continue;
    const int aux = bxAPI_io_register_device(catalogue, pointName("SpindleAux%02d", i).c_str(),
                                             pointName("Aux spindle %d", i).c_str());
    const size_t slot = static_cast<size_t>(i);
    bxAPI_io_register_reg(catalogue, aux, "Enable", pointName("Aux spindle %d on (1/0)", i).c_str(), 0,
                          &auxEnable_[slot]);
    bxAPI_io_register_reg(catalogue, aux, "RPMCommand",
                          pointName("Aux spindle %d command (signed RPM)", i).c_str(), 0, &auxCommand_[slot]);
    bxAPI_io_register_reg(catalogue, aux, "RPMActual", pointName("Aux spindle %d measured RPM", i).c_str(), 0,
                          &auxActual_[slot]);
  }

  // Laser registers sit on the board's own device and exist only for the PWM kind; for another
  // kind the four handles stay null.
  laser_.fill(nullptr);
  if (laser == LaserKind::Pwm) {
    bxAPI_io_register_reg(catalogue, device, "LASER.TEST_MS",
                          "Laser test pulse: write its length in ms to fire it (machine disabled)", 0,
                          &laser_[0]);
    bxAPI_io_register_reg(catalogue, device, "LASER.TEST_PCT", "Laser test pulse power (%)", 1, &laser_[1]);
    bxAPI_io_register_reg(catalogue, device, "LASER.STATE", "Laser state, as the controller runs it", 0,
                          &laser_[2]);
    bxAPI_io_register_reg(catalogue, device, "LASER.DUTY", "Laser power applied (%)", 0, &laser_[3]);
  }

  registerAnalogInputPoints(catalogue, device, &analogInputs_);

  for (AnalogOutputPoint& ao : analogOutputs_) ao = AnalogOutputPoint{};
  // A reported count is capped at 8 and an unknown one is taken as 8: 6 DACs give AO.00 to AO.05,
  // 12 give AO.00 to AO.07.
  analogOutputCount_ = card.valid && card.dacCount > 0 ? std::min(card.dacCount, 8) : 8;
  for (int n = 0; n < analogOutputCount_; ++n) {
    bxAPI_io_register_io(catalogue, device, pointName("AO.%02d", n).c_str(),
                         pointName("Analog output %d (-10..+10 V)", n).c_str(), 1,
                         &analogOutputs_[static_cast<size_t>(n)].handle);
  }

  encoders_.fill(nullptr);
  followErrors_.fill(nullptr);
  // Here the cap and the fallback differ: a report of 20 encoders registers 16, no usable report
  // registers 12. Handles beyond the registered count stay null.
  const int encoders = card.valid && card.encoderCount > 0 ? std::min(card.encoderCount, 16) : 12;
  for (int n = 0; n < encoders; ++n) {
    bxAPI_io_register_reg(catalogue, device, pointName("Encoder%d", n).c_str(),
                          pointName("Encoder %d count (raw, counts)", n).c_str(), 0,
                          &encoders_[static_cast<size_t>(n)]);
  }
  // Same scheme with a cap of 20 and a fallback of 12, so a card reporting 4 motors gets Motor0 to
  // Motor3.
  const int motors = card.valid && card.motorCount > 0 ? std::min(card.motorCount, 20) : 12;
  for (int n = 0; n < motors; ++n) {
    bxAPI_io_register_reg(catalogue, device, pointName("Motor%d.FollowError", n).c_str(),
                          pointName("Motor %d following error (counts)", n).c_str(), 0,
                          &followErrors_[static_cast<size_t>(n)]);
  }

  // The ladder is a device of its own beside the board. All its points and registers are
  // registered with a null handle argument, so this class keeps nothing to write them through.
  if (boardRunsLadder(board.boardId)) {
    const int ladder = bxAPI_io_register_device(catalogue, "Ladder", "Tarvik ladder (Brennix device)");
    for (int n = 0; n < 32; ++n) {
      bxAPI_io_register_io(catalogue, ladder, pointName("CB%d", n).c_str(),
                           pointName("Ladder Control Bit CB:%d (shared both ways)", n).c_str(), 1, nullptr);
    }
    for (int n = 0; n < 50; ++n) {
      bxAPI_io_register_io(catalogue, ladder, pointName("CW%d", n).c_str(),
                           pointName("Ladder Control Word CW:%d (shared both ways)", n).c_str(), 1, nullptr);
    }
    const char* registers[][2] = {{"Running", "Ladder running (1/0)"},
                                  {"ScanHz", "Ladder scans per second"},
                                  {"ScanUs", "Ladder last scan (microseconds)"},
                                  {"MaxScanUs", "Ladder longest scan (microseconds)"},
                                  {"AuxRequest", "Last Aux request from the ladder (0-15)"},
                                  {"AuxCount", "Aux requests from the ladder since connect"}};
    for (const auto& reg : registers) bxAPI_io_register_reg(catalogue, ladder, reg[0], reg[1], 0, nullptr);
  }
}

// Belongs after registerCard, which begins by clearing the available list. The connected board is
// left out by name. No handles are kept for the others, so clearCardValues does not reach their
// points.
void CardIoPoints::registerAbsentBoards(const BoardInfo& connected) {
  BxIO* catalogue = this->catalogue();
  if (catalogue == nullptr) return;
  for (const uint16_t id : boardIdList()) {
    const BoardInfo* other = boardById(id);
    if (other == nullptr || other->name == connected.name) continue;
    const int absent = bxAPI_io_register_device(catalogue, other->name.c_str(),
                                                ("TARVIK " + other->name + " (not connected)").c_str());
    registerDigitalPoints(catalogue, absent, other->inputs, 0, nullptr);
    registerDigitalPoints(catalogue, absent, other->outputs, 1, nullptr);
    registerAnalogInputPoints(catalogue, absent, nullptr);
  }
}

// Zeroes digital points, encoder counts and following errors through the kept handles. Analog,
// auxiliary spindle and laser values are not touched here.
void CardIoPoints::clearCardValues() {
  for (const PointRef& p : outputs_) bxAPI_io_write(p.handle, 0);
  for (const PointRef& p : inputs_) bxAPI_io_write(p.handle, 0);
  for (void* h : encoders_) bxAPI_io_write(h, 0);
  for (void* h : followErrors_) bxAPI_io_write(h, 0);
}

}  // namespace bxtarvik
