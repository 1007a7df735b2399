#pragma once
// BxTarvikController: the driver's object for one planner and one card. It
// owns the configuration copy, the log, the lock file, the card session and
// the stream worker with its cycles. The registry creates it, starts it once
// and destroys it; everything after start() runs on the stream worker thread,
// except what the exports do on host threads (atomics, or requests under a
// member's own mutex).
//
// Threads of a controller, each with one owner that stops and joins it:
// - stream worker (StreamWorker; start() to stop()): the socket, the session,
//   the connection, arming, the cycles, the card's points in the catalogue
//   (ioPoints_, also the host thread's before start() and after stop()),
//   the firmware job, and every member here not marked otherwise.
// - log writer (Logger; construction to destruction): the queued entries and
//   the sink (daily file, the "log." ring); the sink runs without its lock.
// - ladder bridge (LadderBridge; started when a ladder card comes online,
//   stopped by handleOffline and stop()): its own socket and poll state; the
//   stop flag is all it shares.
// - plasma unit poll (ThcControl's PlasmaUnit; start() to stop()): the serial
//   line; requests and snapshots under its dataMutex_ and wakeMutex_.
// - variable poller (ScopeMonitor's VariablePoller; construction to
//   destruction): one READ_VARIABLE in flight on a socket of its own; writes
//   the variable channels' rings of ScopeShared.
// - THC settings saver (ThcControl; started by the first queued save, joined
//   by stop() and the destructor): writes "tarvik.thc.*" to the profile;
//   its queue under saverMutex_.
// Host threads call the exports: they set atomics or queue requests under
// a part's own mutex (the firmware updater's for firmware), and never wait on
// the worker, but for a disable: it waits out a send of motion the worker has
// already checked (one datagram, no lock, no card answer).
//
// Lock order: the controller registry's mutex before the scope registry's
// (a controller is built and registers its scope under the first). Every
// other lock is a leaf, held for a copy and never across a network or file
// wait or a log call: FirmwareUpdater's mutex, Logger's mutex, ScopeShared's
// lock and eventMutex, PidTuner's mutex, the plasma unit's two mutexes,
// saverMutex_, armSendMutex_ (held for one send; a disable stored under it
// takes PidTuner's mutex inside it to drop the tuner's motion requests).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "controller/controller_cycle_ports.h"
#include "controller/controller_ports.h"
#include "ethercat/ethercat_mode.h"
#include "link/arm_confirm.h"
#include "link/board_catalogue.h"
#include "link/card_info.h"
#include "link/card_io_points.h"
#include "link/card_link.h"
#include "link/card_session.h"
#include "link/card_socket.h"
#include "link/connection_state.h"
#include "link/controller_lock.h"
#include "link/driver_config.h"
#include "link/logger.h"
#include "link/spindle_plan.h"
#include "link/udp_socket.h"
#include "platform/clock.h"
#include "process/thc_control.h"
#include "service/firmware_updater.h"
#include "service/ladder_bridge.h"
#include "service/scope_monitor.h"
#include "service/scope_shared.h"
#include "stream/homing_sequencer.h"
#include "stream/pid_tuner.h"
#include "stream/probe_latch.h"
#include "stream/rigid_tap_cycle.h"
#include "stream/threading_cycle.h"

class BxTP;
class BxIO;

namespace bxtarvik {

class StreamWorker;
struct FrameHeader;
struct IdentifyReply;
struct ConnectAttempt;

class BxTarvikController : public CardLink {
  // Declared first: every member below may take it when it is built.
  bx::platform::Clock& clock_;
  CardSocket card_{clock_};
  ControllerSessionPorts sessionPorts_{*this};  // what session reaches of this controller

 public:
  // clock paces everything the controller owns; tests hand in their own.
  BxTarvikController(BxTP* planner, DriverConfig config,
                     bx::platform::Clock& clock = bx::platform::systemClock());
  ~BxTarvikController();
  BxTarvikController(const BxTarvikController&) = delete;
  BxTarvikController& operator=(const BxTarvikController&) = delete;

  // Host thread. start() runs once (later calls return at once); stop() ends
  // the worker, disarms, releases the lock and publishes "conn.state" 0.
  bool start();
  void stop();

  // Host thread: one driver signal (BX_DRIVER_SIGNAL_*; others are ignored).
  void applySignal(int signal, uint64_t arg);

  int logError(int code, const std::string& text);
  int logWarn(int code, const std::string& text);
  int logInfo(const std::string& text);
  int logInfo(int code, const std::string& text);

  void setOnlineSignal(bool on);
  void setEnableSignal(bool on);
  bool pollEstopRequest(std::string* reason);
  void recordScopeEvent(uint16_t code, double value, const char* text);
  void startLadderBridge();
  // The firmware update job and the offer (host threads and the worker, as
  // FirmwareUpdater says).
  FirmwareUpdater& firmware() { return firmware_; }
  // After a firmware job: look for the card at once and report it as newly
  // found.
  void connectAgain();
  // 0 V on the analog outputs that no motor, spindle or laser drives.
  void resetUnusedAnalogOutputs();

  // Stream worker steps.
  void processEnableRequest();
  // After a step whose request to the card a disable ended: the disable is
  // taken at once, in the same period, and an arm it cut short is disarmed.
  void disarmAfterEndedRequest();
  bool armDrive(bool arm);
  // An ENABLE_DRIVE answer that came outside a request (worker thread).
  void takeLateDriveAnswer(const FrameHeader& answer);
  void reloadConfiguration();
  // Arming, E-stop and safety faults.
  void raiseSafetyFault(int code, const std::string& cause);
  void checkArmBlock();
  void syncPlannerToActual();
  // The command source a record is sent with: its inputSrc, or 3 for a motor
  // without one that the planner drives.
  int motorOutputKind(const MotorRecord& record) const;

  // Configuration download.
  MotorRecord buildAxisConfig(const MotorRecord& record) const;
  int clearUnusedChannels(std::string* ranges);
  void checkAnalogSharing();
  uint16_t inputPinForSignal(const std::string& signal, std::string* pin) const;
  bool downloadSpindleConfig();
  // Volts a spindle drives on an analog output; NaN when a motor or nothing does.
  double analogOutputValue(int channel) const;
  void resolveIoBindings();
  void pushAnalogOutputs();
  // "motor <m>", "spindle <n>", "the laser" or "" for an analog output.
  std::string analogOutputUser(int channel) const;
  void tickScope() { scope_.tick(); }
  void connectStep(StreamWorker& worker);
  bool takeRunStart() { return runStart.exchange(false); }

  // Connection state machine.
  bool scanForController(IdentifyReply& out);
  void recordDiscovery(const IdentifyReply& reply);
  // The card a scan selected: its board, firmware and address become the
  // session's (TakingLock), or Waiting when this driver does not know its board.
  ConnectionState connectCheckCard(const IdentifyReply& reply);
  void handleOffline(const std::string& reason, bool quiet = false);
  bool configureOnConnect(StreamWorker& worker);
  uint32_t expectedSessionKey() const;
  bool isAcceptedSessionKey(uint32_t key) const;
  void reportSessionKeyMismatch(uint32_t cardKey);

  DriverConfig& mutableConfig() { return config_; }
  // The card's address and port (deviceIp:devicePort) as the socket sees it.
  const UdpPeer& cardPeer() const { return card_.peer(); }
  // Takes address (and the configured port) as the card's.
  void setCardAddress(const std::string& address);
  // One datagram from the card within timeoutMs: datagrams from any other
  // sender are read and dropped. Length, 0 on time-out, -1 on a receive error.
  int receiveFromCard(uint8_t* buffer, size_t size, int timeoutMs) override;
  bool sendToCard(const uint8_t* data, size_t size) override { return card_.sendToCard(data, size); }
  int tryReceiveFromCard(uint8_t* buffer, size_t size) { return receiveFromCard(buffer, size, 0); }
  uint32_t takeEncoderZeroMask() { return encoderZeroMask.exchange(0); }

  // Planner role of a motor: 0 unused, 1 axis motor, 2 aux motor.
  int motorRole(int motor) const;
  // The first motor record of this motor number, null when none.
  const MotorRecord* motorRecord(int motor) const;
  // The PC-side E-Stop input is active (and the card does not carry it).
  bool pcEstopActive() const;

  // The card's points in the catalogue, with the THC's and EtherCAT's.
  void registerIoDevice();
  const BoardInfo& currentBoard() const;
  const CardIoPoints& ioPoints() const { return ioPoints_; }
  // Name of the board the card reported when it identified itself, "" none.
  std::string detectedBoardName() const;

  BxTP* planner() const { return planner_; }
  bx::platform::Clock& clock() const { return clock_; }
  BxIO* io() const;
  const DriverConfig& config() const { return config_; }
  Logger& log() { return log_; }
  ControllerLock& lock() { return lock_; }
  ScopeShared* scopeShared() const { return scope_.shared(); }
  ScopeMonitor& scope() { return scope_; }
  StreamWorker* worker() const { return worker_.get(); }
  LadderBridge* ladderBridge() const { return ladder_.get(); }
  const std::string& logFolder() const { return logFolder_; }

  // Requests of host threads, as the worker takes them: the last enable
  // request (1 arm, 0 disarm, -1 none), a profile change not yet reloaded,
  // the zeroing of encoders (bit per encoder).
  int takeEnableRequest() {
    // Counted before the take: a disable counted later holds motion back
    // until the worker has taken it (or a later request replaced it).
    const uint32_t disables = disables_.load();
    const int request = enableRequest.exchange(-1);
    disablesTaken_ = disables;
    return request;
  }
  // A disable (the host's, or its E-Stop) waits to be taken (any thread).
  bool disarmRequested() const { return enableRequest.load() == 0; }
  // Sends an arm to the card unless a disable has come in (worker thread).
  SessionPorts::ArmSend sendArmUnlessDisarmed(const uint8_t* data, size_t size);
  // Sends a datagram that sets a motor moving (a packet of vectors, a resent
  // one, a test move, a card-run cycle's start) unless a disable has come in
  // that the worker has not taken yet; once the host's disable has returned,
  // nothing built before it goes out. A held datagram has the disable taken
  // at the period's next disarm point (worker thread).
  enum class MotionSend : uint8_t { kSent, kSendFailed, kHeld };
  MotionSend sendMotion(const uint8_t* data, size_t size);
  bool sendMotionToCard(const uint8_t* data, size_t size) override {
    return sendMotion(data, size) == MotionSend::kSent;
  }
  // Tests: runs on the worker thread before each such datagram is checked,
  // and once it has passed the check, right before it is sent.
  enum class MotionSendPoint : uint8_t { kBeforeCheck, kBeforeSend };
  void setMotionSendHook(std::function<void(MotionSendPoint)> hook) { motionSendHook_ = std::move(hook); }
  // Disables waiting out a send of motion that passed its check (tests).
  int disablesWaitingOnSend() const { return disablesWaiting_.load(); }
  bool configChangePending() const { return configChanged.load(); }
  void requestEncoderZero(int encoder) { encoderZeroMask.fetch_or(1u << encoder); }
  // stop() has begun: waits and scans end early.
  bool isStopping() const { return stopping.load(); }

  // The card as the connection and the session found it: any thread reads
  // online and armed; the rest is the worker's.
  bool isOnline() const { return online.load(); }
  bool isArmed() const { return armed.load(); }
  uint16_t sessionBoardId() const { return boardId; }
  // The board of the card that last identified itself, 0 none (any thread).
  uint16_t detectedBoard() const { return detectedBoardId.load(); }
  uint16_t cardFirmware() const { return firmwareNumber; }
  // The input word probe latches on, from the bindings (0xFFFF none).
  uint16_t probeInputWord(int probe) const {
    return probe >= 0 && probe < static_cast<int>(probeInputBits.size())
               ? probeInputBits[static_cast<size_t>(probe)]
               : uint16_t{0xFFFF};
  }

  // What the card said of itself when the session was set (worker thread).
  const CardInfo& sessionCard() const { return cardInfo; }
  // Spindle 0 as the last spindle download set it up, and the analog
  // channel of its record (-1 none): what the card-run cycles drive.
  const SpindleRuntime& spindle0Runtime() const { return spindleRuntime[0]; }
  int spindle0Channel() const { return spindles.empty() ? -1 : spindles.front().channel; }

  // The host's socket to the card (open while connected).
  UdpSocket& cardSocket() { return card_.socket(); }
  // A latched safety fault; its cause is the worker's to read.
  bool hasSafetyFault() const { return safetyFault.load(); }
  const std::string& safetyFaultCause() const { return safetyFaultText; }

  // The card-run cycles. The stream worker steps them and feeds them the
  // card's answers; the exports reach the tuner, the driver signals homing.
  HomingSequencer& homingCycle() { return homing; }
  ProbeLatch& probeLatch() { return probe; }
  PidTuner& pidTuner() { return tuner; }

 private:
  // The stream worker runs the cycles and THC each period and computes the
  // spindles' commands from their runtime records; the THC ports abort the
  // card's sequences; the session notes the firmware its reply carried.
  friend class StreamWorker;
  friend class ControllerThcPorts;
  friend class ControllerSessionPorts;
  friend std::shared_ptr<ThcControl> findThc(BxTP* planner);
  // State shared with host threads (atomics) and the worker's bookkeeping.
  std::atomic<bool> online{false};
  std::atomic<bool> armed{false};
  uint16_t boardId = 0;
  CardInfo cardInfo;
  std::array<uint16_t, 4> probeInputBits{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

  std::vector<SpindleRecord> spindles;  // the spindle configuration in use
  std::array<SpindleRuntime, 12> spindleRuntime{};
  int spindleCount = 0;
  int laserSpindle = -1;
  std::array<uint16_t, 3> spindle0Outputs{0xFFFF, 0xFFFF, 0xFFFF};
  std::array<double, 12> spindleCommand{};  // signed RPM, or percent for the laser spindle

  // Set by the connection from the card's answers.
  std::atomic<uint16_t> detectedBoardId{0};
  uint16_t firmwareNumber = 0;
  uint8_t protocolGeneration = 0;
  // What the cycles below reach of this controller; built before them.
  ControllerCyclePorts cyclePorts;
  HomingSequencer homing;
  ProbeLatch probe;
  RigidTapCycle rigidTap;
  ThreadingCycle threading;
  ControllerThcPorts thcPorts;  // what thc reaches of this controller
  ThcControl thc;
  EtherCatMode ethercat;
  PidTuner tuner;

  // Host threads write these, the worker takes them.
  std::atomic<bool> stopping{false};
  std::atomic<int> enableRequest{-1};
  // Held while a host request is stored and while the worker checks for a
  // disable and sends an arm: a disable that returned is seen before the next
  // arm goes out.
  std::mutex armSendMutex_;
  // Disables stored so far (bumped after the request is), the count the
  // worker last took requests at, and the worker's check-and-send of motion:
  // a disable waits out a send under way, never a card's answer or a lock.
  std::atomic<uint32_t> disables_{0};
  uint32_t disablesTaken_ = 0;
  std::atomic<bool> motionSending_{false};
  bool motionHeld_ = false;  // worker thread: a disable held motion back
  std::atomic<int> disablesWaiting_{0};
  std::function<void(MotionSendPoint)> motionSendHook_;
  std::atomic<bool> configChanged{false};
  std::atomic<bool> runStart{false};
  std::atomic<uint32_t> encoderZeroMask{0};
  // Worker thread.
  unsigned lastEstopRequestCount = 0;
  bool bindingsResolved = false;  // the profile's I/O bindings were resolved for boardId

  std::atomic<bool> safetyFault{false};
  std::string safetyFaultText;
  // The cycles' ports send through it.
  friend class ControllerCyclePorts;
  CardSession session;

  BxTP* planner_;
  DriverConfig config_;
  CardIoPoints ioPoints_;
  std::atomic<bool> started_{false};
  ControllerLock lock_;
  Logger log_;
  ControllerScopePorts scopePorts_;  // what scope_ reaches of this controller
  ScopeMonitor scope_;
  std::unique_ptr<StreamWorker> worker_;
  std::unique_ptr<LadderBridge> ladder_;  // created when a ladder card first comes online
  std::string logFolder_;
  ControllerFirmwarePorts firmwarePorts_;  // what firmware_ reaches of this controller
  FirmwareUpdater firmware_;

  std::string periodText() const;
  int64_t detectPeriodNs() const;

  // The connection (worker thread, connection.cpp): one function per state,
  // each returning the next; Waiting and Online end the attempt.
  ConnectionState runConnectionState(ConnectionState state, ConnectAttempt& attempt);
  ConnectionState connectOpenSocket();
  ConnectionState connectFindCard(ConnectAttempt& attempt);
  ConnectionState connectFallBack();
  ConnectionState connectTakeLock();
  ConnectionState connectConfigure(StreamWorker& worker);
  void reportFoundCard(const IdentifyReply& reply);
  void publishCardIdentity(const IdentifyReply& reply);
  // Logs a waiting or scanning message unless one was logged or the
  // controller stops.
  void reportWaitingOnce(int code, const std::string& text);
  // The arm waiting for its confirmation (worker thread, arming.cpp).
  bool armPending_ = false;
  ArmWatch armWatch_;
  // A disable cut an arm short: an answer to it that still comes means the
  // card armed, and it is disarmed at once (worker thread, arming.cpp).
  bool lateArmWatch_ = false;
  // A disable that came in while an arm ran, taken in the same period.
  bool takeWaitingDisable();
  int64_t nextConnectAttempt_ = 0;  // clock ns; 0: the first attempt runs at once
  ConnectionReports reported_;
  std::string inUseExample_;  // "address (owner)" of a held card the last scan passed over
  // Before an arm: unreferenced gantry slaves take their master's position.
  void syncGantrySlaves(uint16_t mask);
};

}  // namespace bxtarvik
