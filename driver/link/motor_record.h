#pragma once
// One motor channel of the card as the profile describes it: output and
// feedback wiring, servo gains, following error and backlash, switches,
// absolute-encoder alignment and homing. The source of the card's axis
// configuration messages and of the homing cycle's settings.

#include <cstdint>
#include <string>

namespace bxtarvik {

// What drives a motor channel; the number is the card's own.
enum class MotorOutputKind : int32_t { kDisabled = 0, kStepGenerator = 1, kAnalog = 2, kDrive = 3 };

struct MotorRecord {
  int32_t motor = 0;        // motor channel on the card
  int32_t outputId = 0;     // step generator or analog output index
  int32_t inputSrc = 3;     // command source: 3 the planner stream, 0 none
  int32_t feedbackSrc = 0;  // 0 undefined, else an encoder kind
  int32_t feedbackId = 0;
  MotorOutputKind outputType = MotorOutputKind::kStepGenerator;  // a drive is reached by soemId
  bool outputNeverSet = false;
  int32_t soemId = 0;
  int32_t pidEnabled = 0;
  int32_t pgain = 0;
  int32_t igain = 0;
  int32_t dgain = 0;
  int32_t deadband = 0;
  int32_t maxErrorI = 0;
  int32_t bias = 0;
  int32_t velFFGain = 0;
  int32_t lowPassFilter = 0;
  double inputGain = 1.0;
  double feedbackGain = 1.0;
  int32_t mfe = 10000;
  int32_t motionThreshold = 4;
  int32_t backlash = 0;
  int32_t backlashSpeed = 0;
  int32_t ampEnable = -1;  // amplifier-enable output, -1 none
  int32_t limitLo = -1;    // input word, -1 none
  int32_t limitHi = -1;
  int32_t homeSensor = -1;
  bool useHomeSensor = false;
  bool useIndexPulse = false;
  bool useEcatHoming = false;
  bool useInPlaceHoming = false;
  int32_t homeDir = -1;
  double homeSpeed = 10.0;
  double homeAccel = 0.0;
  double backoffSpeed = 5.0;
  double homeOffset = 0.0;
  double slaveMisalignment = 0.0;
  bool independentHome = false;
  bool derefOnDisarm = false;
  bool absoluteEncoder = false;
  int32_t absoluteEncoderOffset = 0;
  int32_t alignmentThreshold = 100;
  int32_t alignmentVelocity = 0;
};

// Reads every key of the record but `motor` under prefix (ending in "."),
// each with the record's current value as the default.
void readAxisConfig(const std::string& path, const std::string& prefix, MotorRecord& record);

}  // namespace bxtarvik
