#pragma once
// Message codes of the card link: the connection, the session and its
// requests, arming and the controller's own warnings. The codes are what the
// operator and the host see in the log; each is written here once.

namespace bxtarvik::linkcode {

// Requests and the session.
constexpr int kSendFailed = 21001;
constexpr int kNoAnswer = 21002;
constexpr int kLegacySession = 21014;
constexpr int kEncoderSettingsNotSent = 23021;
constexpr int kBacklashRefused = 23023;

// The connection.
constexpr int kOffline = 21003;
constexpr int kSocketOpenFailed = 21004;
constexpr int kCardInBootloader = 21005;
constexpr int kFirmwareTooOld = 21006;
constexpr int kFpgaTooOld = 21007;
constexpr int kUnsupportedBoard = 21008;
constexpr int kSessionKeyMismatch = 21009;
constexpr int kNoCardAtTarget = 21010;
constexpr int kSerialNotFound = 21011;
constexpr int kCardInUse = 21012;
constexpr int kOnline = 21013;
constexpr int kScanning = 21023;

// The firmware update job.
constexpr int kFirmwareUpdated = 21015;
constexpr int kFirmwareUpdateFailed = 21016;

// The controller itself.
constexpr int kLockWarning = 21031;  // a lock file could not be held

// Arming, disarming and the arm's confirmation.
constexpr int kCannotArmOffline = 22001;
constexpr int kCannotArmTuning = 22002;
constexpr int kCannotArmEstopInput = 22003;
constexpr int kCannotArmCardEstop = 22004;
constexpr int kNoArmAnswer = 22005;
constexpr int kArmNotConfirmed = 22006;
constexpr int kArmed = 22007;
constexpr int kDisarmed = 22008;
constexpr int kPlannerNotSynced = 22009;
constexpr int kMotorBeyondMask = 22010;
constexpr int kLateArmAnswer = 22011;        // an arm's answer after a disable cut the arm short
constexpr int kServoRateNotCarried = 22012;  // the card's FIFO cannot keep the servo rate fed

}  // namespace bxtarvik::linkcode
