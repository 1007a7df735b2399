#pragma once
// The connected card as a device of the planner's I/O catalogue, and the
// handles of its points that the period reads and writes. Every other board
// model is listed as "not connected" so that bindings to any board can be
// edited while another one is in session.
//
// One thread at a time: the stream worker, or the host thread before the
// worker starts and after it ended. The catalogue owns the points; the
// handles stay valid until the next registration.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/board_catalogue.h"
#include "link/card_info.h"
#include "link/driver_config.h"
#include "link/motor_record.h"

class BxTP;
class BxIO;

namespace bxtarvik {

struct PointRef {
  void* handle = nullptr;
  int index = 0;
};

struct AnalogOutputPoint {
  void* handle = nullptr;
  double lastValue = 0.0;
  int64_t lastWarningNs = 0;
};

// The board of boardId, or the default board when the id is 0 or unknown.
const BoardInfo& boardOrDefault(uint16_t boardId);
// The output number of one of the board's points ("DO.HwEN"); 0xFFFF when
// the board has no such output.
uint16_t outputPinNumber(const BoardInfo& board, const std::string& shortName);
// The output the first resolved binding of signal puts on the board, with
// its short name in pin; 0xFFFF when none does.
uint16_t outputPinForSignal(BxIO* catalogue, const BoardInfo& board, const std::string& signal,
                            std::string* pin);
// The boards that run a ladder engine.
bool boardRunsLadder(uint16_t boardId);
// Whether the card has the channel a motor drives; true while it has not
// reported its counts.
bool motorChannelExists(const MotorRecord& record, uint16_t boardId, const CardInfo& card);

class CardIoPoints {
 public:
  explicit CardIoPoints(BxTP* planner) : planner_(planner) {}

  // Clears the catalogue's devices and registers the board's own: its
  // digital points, the aux spindles and laser registers the configuration
  // has, analog inputs and outputs, encoders and following errors up to the
  // card's counts, and the ladder device on the boards that run one.
  void registerCard(const BoardInfo& board, const CardInfo& card, const std::vector<SpindleRecord>& spindles,
                    LaserKind laser);
  // Every board model but the connected one, as "not connected".
  void registerAbsentBoards(const BoardInfo& connected);
  // The card went away: its digital points, encoders and following errors read 0.
  void clearCardValues();

  const std::vector<PointRef>& inputs() const { return inputs_; }
  const std::vector<PointRef>& outputs() const { return outputs_; }
  const std::array<void*, 16>& analogInputs() const { return analogInputs_; }
  const std::array<void*, 16>& encoders() const { return encoders_; }
  const std::array<void*, 20>& followErrors() const { return followErrors_; }
  // Per aux spindle (1..11); null for a slot without one.
  const std::array<void*, 12>& auxSpindleEnable() const { return auxEnable_; }
  const std::array<void*, 12>& auxSpindleCommand() const { return auxCommand_; }
  const std::array<void*, 12>& auxSpindleActual() const { return auxActual_; }
  // Test pulse length and power, state, duty; null unless the laser is PWM.
  const std::array<void*, 4>& laser() const { return laser_; }
  // The analog outputs the card has, with what was last sent on each.
  std::span<AnalogOutputPoint> analogOutputs() {
    return {analogOutputs_.data(), static_cast<size_t>(analogOutputCount_)};
  }
  int analogOutputCount() const { return analogOutputCount_; }

 private:
  BxIO* catalogue() const;

  BxTP* planner_;
  std::vector<PointRef> inputs_;
  std::vector<PointRef> outputs_;
  std::array<void*, 16> analogInputs_{};
  std::array<void*, 16> encoders_{};
  std::array<void*, 20> followErrors_{};
  std::array<void*, 12> auxEnable_{};
  std::array<void*, 12> auxCommand_{};
  std::array<void*, 12> auxActual_{};
  std::array<void*, 4> laser_{};
  std::array<AnalogOutputPoint, 8> analogOutputs_{};
  int analogOutputCount_ = 0;
};

}  // namespace bxtarvik
