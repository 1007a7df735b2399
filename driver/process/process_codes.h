#pragma once
// Message codes of the process parts (THC, the plasma unit).

namespace bxtarvik::process_code {

constexpr int kThcNoHeightMotor = 26001;
constexpr int kThcSlaveOnHeightAxis = 26002;
constexpr int kThcHeightMotorReversed = 26003;
constexpr int kThcNoCuttingMotors = 26004;
constexpr int kThcDryRun = 26005;
constexpr int kThcOffOnScreen = 26006;
constexpr int kThcNoTargets = 26007;
constexpr int kThcNoAnswer = 26008;
constexpr int kPlasmaUnitError = 26010;
constexpr int kThcNoCorrectionRange = 26011;

// The card's answers to THC_ON: 0 and the two refusals that still mean THC
// runs are acceptance; the others end the request.
constexpr int kThcAccepted = 0;
constexpr int kThcAcceptedRefusalA = 10300;
constexpr int kThcAcceptedRefusalB = 10500;
constexpr int kThcNotInFirmware = 100;
constexpr int kThcZBusy = 10002;

}  // namespace bxtarvik::process_code
