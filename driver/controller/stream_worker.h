#pragma once
// The controller's stream worker: one time-critical thread that does all
// periodic work of a controller, once per stream period ("tarvik.fifoPollMs"):
// the enable request, configuration changes, a firmware job, connecting while
// the card is offline, and, once online, the card's datagrams, the link
// watch, the cycles and the motion stream. Nothing else talks to the card
// after start; the exports only set atomics that this thread takes.
//
// In steady state the thread neither allocates nor blocks on a host lock:
// its buffers and diagnostics keys are made when the worker is built.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "bxcore/motor_output.h"
#include "platform/clock.h"
#include "service/ladder_register_sync.h"
#include "stream/card_status.h"
#include "stream/fifo_pacing.h"
#include "stream/period_timer.h"
#include "stream/resend_ring.h"
#include "stream/round_trip.h"
#include "stream/stream_ledger.h"
#include "stream/sync_outputs.h"
#include "stream/vector_lines.h"
#include "wire/motion_blocks.h"
#include "wire/receive_table.h"
#include "wire/vector_packer.h"

namespace bxtarvik {

class BxTarvikController;

class StreamWorker {
 public:
  StreamWorker(BxTarvikController& controller, int axisCount);
  // Stops the thread as stopThread does.
  ~StreamWorker();
  StreamWorker(const StreamWorker&) = delete;
  StreamWorker& operator=(const StreamWorker&) = delete;

  // Starts the thread once. Throws std::system_error when it cannot be made.
  void startThread();
  // Sets the stop flag and joins; the current period finishes first, the
  // wait for the next one ends at once. Never called from the worker thread
  // itself.
  void stopThread();

  // Gives the planner the card's last actual positions of the motors that
  // reported one since the layout was set.
  void syncPlannerPositions();
  // Sequence, vector counter, FIFO copies and the stopped-machine bookkeeping
  // back to the start of a stream.
  void resetStream();
  // Per connection: the packet layout for the card and a fresh stream.
  void configurePacketLayout(int axisCount);
  // The arm's answer came roundTripNs after the arm went: the new stream's
  // first measure of the link.
  void noteArmAnswer(int64_t roundTripNs) { roundTrip_.addSample(roundTripNs); }
  // The packer's slot kinds and scales from the motor records (at
  // construction, on arming and on a reload).
  void configurePackerAxes();

  // One period as the thread runs it; a test steps it by hand on a clock it
  // moves itself (the thread must not run then).
  void runPeriod();
  // One datagram from the card, as the receive step hands it over (tests
  // and the fuzz targets feed it directly).
  void dispatch(const uint8_t* datagram, size_t length);

  // The card's FIFO and command queue are empty and, where the card reports
  // the number of the vector it ran last, that is the last one sent: a status
  // the card sent before the last packet reached it shows an empty FIFO too.
  // For a cycle that takes the motion over once the stream has stopped.
  bool cardQueueEmpty() const;
  // Spindle 0: the signed command of the last packet and the card's
  // measured speed (rpm).
  double spindle0Command() const { return spindle0Command_; }
  double spindle0Rpm() const { return static_cast<double>(spindle0Actual_); }

  // Bits the cycles want in the next packet's flag word (once); any thread.
  void requestPacketFlags(uint32_t flags) { extraPacketFlags_.fetch_or(flags); }
  // The stream slot of motor follows source's (-1: its own again); a
  // mirrored slot follows it the other way: its scale is sent negated.
  void setSlotSource(int motor, int source, bool mirrored);
  // Online periods run so far; stop() counts periods with it (any thread).
  uint32_t periodTicks() const { return periodTicks_.load(); }
  // A card datagram read outside the receive dispatch still feeds the link
  // watch.
  void noteCardHeard(int64_t nowNs) { lastRxNs_ = nowNs; }

  // Copies of the card's last status (worker thread). A motor outside the
  // card's status reads 0.
  int32_t fifoVectors() const { return fifoVectors_; }
  int32_t cmdLevel() const { return cmdLevel_; }
  uint32_t statusBits() const { return statusBits_; }
  uint16_t extendedError() const { return extendedError_; }
  uint16_t motorStatusWord(int motor) const {
    return motor >= 0 && motor < kStatusMotors ? motorStatusWord_[static_cast<size_t>(motor)] : 0;
  }
  double actualPosition(int motor) const {
    return motor >= 0 && motor < kStatusMotors ? actualPosition_[static_cast<size_t>(motor)] : 0.0;
  }
  // Motors that reported an actual position since the layout was set.
  uint32_t actualMask() const { return actualMask_; }
  // Every SYSTEM_STATUS taken in, and when the last came: a check that must
  // see the card's answer to a request tells a status sent after it from the
  // one it had before.
  uint32_t statusSerial() const { return statusSerial_; }
  int64_t lastStatusNs() const { return lastStatusNs_; }

 private:
  // Reads every datagram waiting from the card and dispatches it.
  void receiveDatagrams();
  void publishSystemStatus(const SystemStatus& status);
  void publishMotorStatus(const MotorStatusValues& values);
  void reportLatchedFaults();
  void handleUnderrun();
  void handleResendRequest(uint32_t code);
  void reportLayoutRefusal(int32_t code);
  // The optional blocks this session's packets may carry.
  PacketBlocks packetBlocks() const;
  void onMotionPacketAnswer(const FrameHeader& answer);
  // Motors whose status word says they stand still (all while no status
  // word has come).
  uint32_t stoppedMotorMask() const;
  // One line of the vector capture file for the record just pulled.
  void writeVectorCsv(const BxMotorOutput& record);

  void runStreamLoop();
  void stepCycles();
  void publishRates();
  void updateCycleFlags();
  void updateStreamingState();
  void zeroEncoders();
  void estimateMotorVelocities(const SystemStatus& status);
  bool isStaleStatus(const SystemStatus& status, size_t length);
  // Where the card's last status leaves the stream unable to pace for as
  // long as the link watch allows a silent card, a safety fault.
  void watchPacingReport();
  // Whether a status taken shows the card running its FIFO (true when it ran
  // vectors since the status before); and, while the stream owns the motion
  // and the card holds none of its own, a safety fault once it has run
  // nothing of queued motion for longer than the link watch lets a card be
  // silent plus the time its reported level takes to run.
  bool noteCardProgress(const SystemStatus& status, size_t length);
  void watchCardProgress();
  bool motionQueued();
  // Sends again what the card's statuses show never reached it, once they
  // have shown so for a while: a card that lost packets after the stream
  // stopped sending (its FIFO full of what it was sent) sees no later packet
  // that would make it ask.
  void resendWhatNeverArrived();
  // Sends the ring's entries from position on (once a period); false when a
  // disable held them back.
  bool resendFrom(int position);
  // The card can no longer follow the stream: no more motion from the
  // planner, and the program stops with the cause.
  void stopStream(int code, const std::string& cause);

  // The motion stream, in the order of a period.
  // What the card runs in one stream period and the pacing that follows.
  FifoPacing pacing() const;
  // The most vectors the stream can have queued on the card: a level above
  // it (or below 0) is none its FIFO can hold.
  int fifoLevelBound() const;
  int vectorsWanted() const;
  // Pulls, packs and sends the period's vectors in as many packets as they
  // take; the count of the last packet with vectors (0 when none went or a
  // disable held one back).
  int sendPeriodVectors(int wanted);
  // Pulls up to wanted vectors (at most one packet's) into the records.
  int pullVectors(int wanted);
  bool acceptVector(const BxMotorOutput& record);
  // False when a disable held the packet of vectors back.
  bool assembleAndSend(int count);
  int appendLadderExchange(uint8_t* buffer, int length, int limit);
  bool sendPacket(const uint8_t* bytes, int length, int count);
  void waitForStoppedMachine(int count);
  void openCapture();
  void closeCapture();

  // Synchronized outputs, output words, spindles and laser (sync_outputs.cpp,
  // spindle_laser.cpp).
  bool syncOutputsHaveRoom();
  void collectSyncOutputs(const BxMotorOutput& record, uint32_t number);
  int appendSyncOutputs(uint8_t* buffer, int length);
  void sendQueuedSetOutputs(bool sent);
  void takeSyncOutputStatus(const SystemStatus& status);
  void warnMissingOutput(int n);
  int cardOutputIndex(void* handle) const;
  int ladderCoilIndex(void* handle) const;
  void fillOutputWords(uint8_t* buffer);
  double laserValue(int count) const;
  void fillLaserBlock(LaserPwm& block, double pct);
  void fillLaserTestPulse(LaserPwm& block);
  void publishLaserState(uint32_t state, float duty);
  void fillSpindleCommands(uint8_t* buffer, double laserPct);
  void logOutputsAndSpindles(const uint8_t* buffer);
  void publishSpindleSpeeds(const SystemStatus& status);

  std::atomic<uint32_t> extraPacketFlags_{0};
  std::atomic<uint32_t> periodTicks_{0};
  // Copies of the card's status (worker thread).
  int32_t fifoVectors_ = 0;
  int32_t cmdLevel_ = 0;
  uint32_t statusBits_ = 0;
  uint16_t extendedError_ = 0;
  std::array<double, kStatusMotors> actualPosition_{};
  std::array<uint16_t, kStatusMotors> motorStatusWord_{};
  uint32_t actualMask_ = 0;
  // When the last datagram from the card came; the link watch reads it.
  int64_t lastRxNs_ = 0;
  uint32_t statusSerial_ = 0;
  int64_t lastStatusNs_ = 0;
  VectorPacker packer_;
  // The last status's FIFO level lay within the card's FIFO; while it does
  // not, the stream sends no vectors (fifoVectors_ keeps the last usable one).
  bool fifoLevelUsable = true;
  // The last status's command queue can take a packet at all (a capacity of
  // 1 never has room).
  bool commandQueueUsable_ = true;
  // What the last status reported, and when a status last let the stream
  // pace (or the stream began).
  int32_t reportedLevel_ = 0;
  int32_t reportedCapacity_ = 0;
  int64_t lastPaceableNs_ = 0;
  // When a status last showed the card running its FIFO (or the watch on it
  // began again); stillIdle_: nothing was queued when it last looked.
  int64_t cardProgressNs_ = 0;
  bool stillIdle_ = false;
  // The newest vector sent that moved a motor (none since the stream began:
  // its first vector only states where the machine is).
  uint32_t lastMovingVector_ = 0;
  bool movingVectorSent_ = false;
  // What was sent, resent and executed; the pacing reads it.
  StreamLedger ledger_;
  // The program line of each vector sent and not yet run: the card's status
  // names its line by the number of the last vector it ran.
  VectorLines lines_;
  // The link's round trip, measured on this connection's packets and arms.
  RoundTrip roundTrip_;
  // Lost packets the card has not asked for: the last vector it holds or
  // ran (by its status), since when that stands below what was sent, and the
  // status serial then.
  uint32_t heldThrough_ = 0;
  int64_t heldSinceNs_ = 0;
  uint32_t heldSinceSerial_ = 0;
  bool lossLogged_ = false;
  // Vectors sent again in the streams before this one (the ledger counts
  // this stream's).
  uint64_t resentBeforeStream_ = 0;
  int32_t fifoCapacity = 1000;
  std::array<double, kStatusMotors> stepGenPosition{};
  std::array<int32_t, kStatusMotors> cardMotorVector{};
  bool motorVectorsSeen = false;
  bool motorStatusSeen = false;
  bool streaming = false;
  // The period's cycle flags, each taken right after the step that sets it.
  bool homingBusy_ = false;
  bool probeBusy_ = false;
  BxMotorOutput heldProbeVector_{};  // a probe move's first vector, waiting for the latch
  bool probeVectorHeld_ = false;
  bool cycleOwnsMotion_ = false;
  bool thcBusy_ = false;
  bool streamingSettled = false;
  int64_t streamingSince = 0;
  int fifoMin = -1;
  uint32_t underruns = 0;
  uint32_t statusCount = 0;

  // The motion stream (worker thread).
  int maxVectors = kMaxPacketVectors;
  uint64_t vectorsSent = 0;
  uint64_t vectorsDropped = 0;
  uint16_t packetSequence = 0;
  uint32_t gcodePackets = 0;
  uint32_t vectorCounter = 0;
  int sendFailures = 0;
  bool syncOutputs = false;
  bool laserPwmBlock = false;
  bool laserExtended = false;
  ResendRing resendBuffer;
  SyncOutputState sync;
  LadderRegisterSync ladderSync;
  // Stopped-machine wait.
  uint32_t pendingFlags = 0;
  int checkFailPeriods = 0;
  int64_t waitStartNs = 0;
  bool waitReported = false;
  int32_t waitLine = 0;
  std::array<uint32_t, kStatusMotors> lastChangeVector{};

  BxTarvikController& controller_;
  // The controller's clock: the link watch, the rate window, the settle and
  // log intervals and the period's pacing all read it.
  bx::platform::Clock& clock_;
  int axisCount_;
  std::atomic<bool> stopRequested_{false};
  std::thread thread_;
  PeriodTimer timer_;

  // Rate window of the "poll." keys.
  int64_t rateWindowStart_ = 0;
  uint32_t periodCount_ = 0;

  // Velocity estimate.
  std::array<double, kStatusMotors> velocitySum_{};
  std::array<int, kStatusMotors> velocityCount_{};
  std::array<double, kStatusMotors> previousPosition_{};
  uint32_t previousPositionMask_ = 0;
  uint32_t previousTimeA_ = 0;
  int32_t previousTimeB_ = 0;
  bool timesValid_ = false;

  // Order of the statuses taken (by their time stamps) and what was dropped.
  // A status lies in line with a mark when neither stamp is behind it and
  // neither is further ahead than the time since allows.
  struct StampMark {
    uint32_t a = 0;
    uint32_t b = 0;
    int64_t ns = 0;  // when it came
  };
  bool inLineWith(const StampMark& mark, const SystemStatus& s, int64_t nowNs) const;
  bool statusOrderKnown_ = false;
  StampMark newest_;
  // Statuses out of line with the newest taken that lie in line with each
  // other: a card clock that started again, once they have lasted.
  bool restartSeen_ = false;
  StampMark restart_;
  int64_t restartSinceNs_ = 0;
  int restartRun_ = 0;
  uint32_t staleStatuses_ = 0;
  uint32_t badFifoLevels_ = 0;
  size_t statusLength_ = kSystemStatusSize;  // of the last status taken

  // Latched-fault bookkeeping.
  bool previousDriveOn_ = false;
  uint32_t latchedWhileOff_ = 0;
  uint32_t reportedWhileOn_ = 0;

  // Diagnostics keys, made once.
  struct MotorKeys {
    char actual[32], stepGen[32], status[32], cmd[32], encoder[32], ferr[32];
  };
  std::array<MotorKeys, kStatusMotors> motorKeys_{};
  std::array<std::array<char, 24>, 16> adcKeys_{};

  // The period's working set, sized once.
  BxMotorOutput working_;
  std::array<BxMotorOutput, kMaxPacketVectors> records_{};
  std::array<uint32_t, kMaxPacketVectors> numbers_{};
  std::array<uint8_t, kPacketBytes> packet_{};
  std::array<uint8_t, kPacketBytes> v0Buffer_{};
  std::array<double, kStatusMotors> prevCommanded_{};
  bool prevValid_ = false;
  int vectorsInPeriod_ = 0;
  // The last pull stopped because its packet was full: the period's next
  // packet takes the vectors still wanted.
  bool packetFilled_ = false;
  uint64_t periodNumber_ = 0;
  bool overflowReported_ = false;
  double spindle0Command_ = 0.0;
  float spindle0Actual_ = 0.0f;

  // Output and spindle logging.
  std::array<uint32_t, 2> loggedOutputs_{0, 0};
  bool outputsLogged_ = false;
  std::array<float, 12> loggedSpindle_{};
  std::array<int64_t, 12> loggedSpindleNs_{};
  std::array<std::array<char, 24>, 12> spindleCmdKeys_{};
  std::array<std::array<char, 24>, 12> spindleRpmKeys_{};

  // Laser.
  int laserPulsePackets_ = 0;
  uint16_t laserPulseMs_ = 0;
  float laserPulsePct_ = 0.0f;
  uint32_t laserStateBits_ = 0;

  // Vector capture ("BXTARVIK_VECLOG").
  std::FILE* capture_ = nullptr;
  int64_t captureBytes_ = 0;
  int64_t captureStartNs_ = 0;

  // Every message the card sends unasked or in answer, by base id.
  void buildReceiveTable();
  ReceiveTable receiveTable_;
  // The datagram being dispatched: the EtherCAT status still reads its bytes.
  const uint8_t* rxDatagram_ = nullptr;
  size_t rxLength_ = 0;
  uint64_t resendCount_ = 0;
  bool layoutRefusalReported_ = false;
  bool layout11_ = false;
};

}  // namespace bxtarvik
