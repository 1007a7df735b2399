// The motor channels the download sends and what it reports about motors
// that will not move.

#include "link/motor_download_plan.h"

#include "link/board_catalogue.h"
#include "link/card_io_points.h"
#include "link/card_session.h"
#include "link/logger.h"

namespace bxtarvik {
namespace {

// Channels run from 0 to motorCount - 1; with a count of 0 no motor is in range.
bool planInRange(const MotorRecord& r, const CardInfo& card) {
  return r.motor >= 0 && r.motor < card.motorCount;
}

// Analog motors the card or its board cannot drive.
void checkAnalogMotors(const DriverConfig& config, const CardInfo& card, uint16_t boardId,
                       const MotorRoles& roles, std::vector<DownloadReport>& out) {
  // One list of motor numbers per finding: a for a board without analog support, b for an output
  // index too high, c for feedback that is not an encoder, d for an encoder index too high. A
  // motor in a gets no further checks, while one in b can also appear in c or d.
  std::string a, b, c, d;
  // A board id of 0 or one absent from the catalogue is not judged by its type; its motors still
  // go through the index and feedback checks.
  const bool known = boardId != 0 && boardById(boardId) != nullptr;
  for (const MotorRecord& m : config.axes) {
    if (m.outputType != MotorOutputKind::kAnalog || m.motor < 0) continue;
    // Motors past the card's channel count are left to planMotorDownload, which has its own report
    // for them.
    if (card.valid && m.motor >= card.motorCount) continue;
    if (roles.of(m.motor) == 0) continue;
    if (known && boardId != kBoardQMX50) {
      appendListNumber(a, m.motor);
      continue;
    }
    // A DAC count of 0 skips this check. With 4 DACs, output 3 passes and output 4 is listed.
    if (card.dacCount > 0 && m.outputId >= card.dacCount) appendListNumber(b, m.motor);
    if (m.feedbackSrc == 1) {
      if (card.encoderCount >= 1 && m.feedbackId >= card.encoderCount) appendListNumber(d, m.motor);
    } else {
      appendListNumber(c, m.motor);
    }
  }
  if (!a.empty()) {
    out.push_back(
        {kLogError, 23004,
         "motor(s) " + a + " have an Analog (±10 V) output, but the " + boardNameWithAlias(boardId) +
             " has no analog axis support (the QMX50 has) — the controller would disable the drive. "
             "Sent as unused: those axes will NOT move."});
  }
  if (!b.empty()) {
    out.push_back({kLogError, 23005,
                   "motor(s) " + b + " use an analog output this controller does not have (it has " +
                       std::to_string(card.dacCount) + ", 0-" + std::to_string(card.dacCount - 1) +
                       ") — sent as unused. Fix Index under Config → Motors → Control Output."});
  }
  if (!c.empty()) {
    out.push_back(
        {kLogError, 23006,
         "motor(s) " + c +
             " have an Analog output but no encoder feedback — with feedback Undefined the loop sees no "
             "error and outputs only its offset. Set Feedback to Encoder under Config → Motors → Feedback."});
  }
  if (!d.empty()) {
    out.push_back({kLogError, 23007,
                   "motor(s) " + d + " read an encoder this controller does not have (it has " +
                       std::to_string(card.encoderCount) + ", 0-" + std::to_string(card.encoderCount - 1) +
                       "). Fix the Feedback index under Config → Motors → Feedback."});
  }
}

}  // namespace

// Returns the record unchanged when the motor is in use and its channel exists. Otherwise it
// returns a copy with input source 0 and a disabled output, all other settings kept, so the
// channel is still sent but as unused.
MotorRecord motorRecordToSend(const MotorRecord& m, int role, uint16_t boardId, const CardInfo& card) {
  // A motor without a role still counts as used when its input source is neither 0 nor 3: role 0
  // with source 1 is used, role 0 with source 3 is not.
  const bool used = role != 0 || (m.inputSrc != 0 && m.inputSrc != 3);
  if (used && motorChannelExists(m, boardId, card)) return m;
  MotorRecord unused = m;
  unused.inputSrc = 0;
  unused.outputType = MotorOutputKind::kDisabled;
  return unused;
}

// Collects everything without sending or logging: the records to send, and the findings in two
// lists. Laser and analog findings go to checks, those of the motor loop to reports. Records keep
// the order of config.axes, and two entries for the same motor give two records.
MotorDownloadPlan planMotorDownload(const DriverConfig& config, const CardInfo& card, uint16_t boardId,
                                    const MotorRoles& roles) {
  MotorDownloadPlan plan;
  // Channels count from 0, so with 2 DACs channel 2 is refused, and with none even channel 0 is.
  // Other laser kinds are not tested.
  if (config.laserKind == LaserKind::Dac && config.laserChannel >= card.dacCount) {
    plan.checks.push_back({kLogError, 23018,
                           "laser output disabled: DAC channel " + std::to_string(config.laserChannel) +
                               " but device reports " + std::to_string(card.dacCount) + " DAC(s)"});
    plan.laserDisabled = true;
  }
  checkAnalogMotors(config, card, boardId, roles, plan.checks);

  std::string noMap, auxSource, disabledUnset, disabled, beyondCount, missingStepgen;
  for (const MotorRecord& m : config.axes) {
    const int role = roles.of(m.motor);
    const bool range = planInRange(m, card);
    // Tests the configured record, before motorRecordToSend can turn it into an unused one. A step
    // generator count of 0 skips the test.
    if (range && m.outputType == MotorOutputKind::kStepGenerator && card.stepgenCount > 0 &&
        m.outputId >= card.stepgenCount && role != 0)
      appendListNumber(missingStepgen, m.motor);
    // A motor out of range gets no record, and it is reported only when its role is 1.
    if (!range) {
      if (role == 1) appendListNumber(beyondCount, m.motor);
      continue;
    }
    plan.records.push_back(motorRecordToSend(m, role, boardId, card));
    if (role == 0) appendListNumber(noMap, m.motor);
    if (role == 2 && m.inputSrc != 0 && m.inputSrc != 3) appendListNumber(auxSource, m.motor);
    // Looks at the profile's output type, not at the record just added, so a motor sent as unused
    // for a missing channel is not also listed as disabled. outputNeverSet separates an output
    // nobody chose, reported as an error, from one switched off on purpose, reported as
    // information.
    if (role != 0 && m.outputType == MotorOutputKind::kDisabled)
      appendListNumber(m.outputNeverSet ? disabledUnset : disabled, m.motor);
  }

  // Each finding becomes one message naming all its motors, and an empty list adds none. The order
  // of the blocks below is the order of the reports.
  std::vector<DownloadReport>& out = plan.reports;
  if (!noMap.empty()) {
    out.push_back({kLogInfo, 0,
                   "motor(s) " + noMap +
                       " have a tarvik axis config but no motor-map entry — sent to the controller as unused "
                       "(map them on the Motors tab to use them)"});
  }
  if (!auxSource.empty()) {
    out.push_back(
        {kLogWarn, 23008,
         "auxiliary motor(s) " + auxSource +
             " are configured with an input source other than the planner stream — core's velocity command "
             "will be ignored by the firmware (set Input Source to planner)"});
  }
  if (!disabledUnset.empty()) {
    out.push_back(
        {kLogError, 23001,
         "motor(s) " + disabledUnset +
             " are assigned to an axis but their Output type is Disabled on the Motors tab — no step "
             "generator or drive to send steps to, so nothing reaches the machine. Those axes will NOT "
             "move: the program runs, the planner advances, and the position display stays put. Set each "
             "one's Output Type and Output Channel under Config → Motors."});
  }
  if (!disabled.empty()) {
    out.push_back({kLogInfo, 0,
                   "motor(s) " + disabled + " are Disabled on the Motors tab: left out of the machine",
                   true});
  }
  if (!beyondCount.empty()) {
    out.push_back({kLogError, 23002,
                   "motor(s) " + beyondCount + " are mapped to an axis but this controller has only " +
                       std::to_string(card.motorCount) + " motor channels (0-" +
                       std::to_string(card.motorCount - 1) + ") — those axes will NOT move"});
  }
  if (!missingStepgen.empty()) {
    out.push_back(
        {kLogError, 23003,
         "motor(s) " + missingStepgen +
             " are mapped to an axis but their Output Channel is a step generator this controller does not "
             "have (it has " +
             std::to_string(card.stepgenCount) + ", 0-" + std::to_string(card.stepgenCount - 1) +
             ") — sent as unused, those axes will NOT move. Fix the Output Channel under Config → Motors."});
  }
  return plan;
}

}  // namespace bxtarvik
