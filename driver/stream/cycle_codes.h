#pragma once
// The message codes of the card-run cycles, one table per cycle. They reach
// the log, the diagnostics ring and the planner's cycle reports, so a number
// never changes once given.

namespace bxtarvik {

namespace homing_code {
constexpr int kNoAxisRecord = 24001;
constexpr int kNoMasterMotor = 24002;
constexpr int kNoMethod = 24003;
constexpr int kSquaringTooFar = 24004;
constexpr int kIndependentNeedsMethods = 24005;
constexpr int kEtherCatIndexPulse = 24006;
constexpr int kAlreadyRunning = 24007;
constexpr int kNotEnabled = 24008;
constexpr int kHomeNotFound = 24009;
constexpr int kOffline = 24010;
constexpr int kCancelled = 24011;
constexpr int kNoStartAnswer = 24012;
constexpr int kNotZeroedInPlace = 24013;
constexpr int kInPlaceOffsetIgnored = 24014;
constexpr int kReferenced = 24015;
constexpr int kDerefOnDisarm = 24016;
}  // namespace homing_code

namespace probe_code {
constexpr int kNoInput = 25001;
constexpr int kArmRefused = 25002;
constexpr int kNoArmAnswer = 25003;
constexpr int kNeverArmed = 25004;
constexpr int kAbandoned = 25005;
constexpr int kLatchNotANumber = 25006;
}  // namespace probe_code

namespace tap_code {
constexpr int kNoEncoder = 20001;
constexpr int kNoZMotor = 20002;
constexpr int kSpindleNotTurning = 20003;
constexpr int kQueueNotEmpty = 20004;
constexpr int kNoAnswer = 20005;
constexpr int kTooSlow = 20006;
constexpr int kAbandoned = 20007;
constexpr int kCannotTap = 20008;
constexpr int kSpindleReversed = 20009;
constexpr int kCardAborted = 20010;
}  // namespace tap_code

namespace thread_code {
constexpr int kNoEncoder = 20101;
constexpr int kNoMotor = 20102;
constexpr int kSlavedAxis = 20103;
constexpr int kSpindle = 20104;  // not on, no speed, or stopped during the thread
constexpr int kQueueNotEmpty = 20105;
constexpr int kTooSlow = 20106;
constexpr int kAbandoned = 20107;
constexpr int kCannotCut = 20108;
constexpr int kNoIndex = 20110;
constexpr int kCardStopped = 20111;
}  // namespace thread_code

// What the tuning calls return to a service tool.
namespace tune_result {
constexpr int kTaken = 0;
constexpr int kNoController = -1;  // no driver for the planner, or the call failed
constexpr int kOffline = -2;       // offline, or nothing known of the card yet
constexpr int kArmed = -3;         // the machine is enabled
constexpr int kRefused = -4;       // a motor or value the card cannot tune with
constexpr int kNotTuned = -5;      // the motor is not the one being tuned
}  // namespace tune_result

}  // namespace bxtarvik
