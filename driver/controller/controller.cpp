#include "controller/controller.h"

#include <system_error>
#include <thread>

#include "bx_diag_keys.h"
#include "bx_driver.h"
#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "controller/stream_worker.h"
#include "link/link_codes.h"
#include "link/log_sink.h"
#include "platform/clock.h"
#include "platform/lock_file.h"
#include "service/service_codes.h"

namespace bxtarvik {

BxTarvikController::BxTarvikController(BxTP* planner, DriverConfig config, bx::platform::Clock& clock)
    : clock_(clock),
      cyclePorts(*this),
      homing(cyclePorts.ports()),
      probe(cyclePorts.ports()),
      rigidTap(cyclePorts.ports()),
      threading(cyclePorts.ports()),
      thcPorts(*this),
      thc(thcPorts, clock_),
      ethercat(planner,
               [this](int level, int code, const std::string& text) { log_.log(level, code, text); }),
      tuner(cyclePorts.ports()),
      session(sessionPorts_),
      planner_(planner),
      config_(std::move(config)),
      ioPoints_(planner),
      log_(config_.name),
      scopePorts_(*this),
      scope_(scopePorts_),
      firmwarePorts_(*this),
      firmware_(firmwarePorts_) {
  lock_.setWarning([this](const std::string& text) { logWarn(linkcode::kLockWarning, text); });
}

BxTarvikController::~BxTarvikController() {
  stop();
  // The saver logs through log_, which goes before the THC member does.
  thc.stopSettingsSaver();
  ladder_.reset();
}

BxIO* BxTarvikController::io() const { return planner_ ? bxAPI_tp_io(planner_) : nullptr; }

bool BxTarvikController::start() {
  if (started_.exchange(true)) return true;
  if (config_.showConsole) attachDebugConsole();
  safetyFault = false;
  safetyFaultText.clear();
  stopping = false;
  thc.startPlasmaUnit();
  online = false;
  nextConnectAttempt_ = 0;

  logFolder_.clear();
  if (planner_ != nullptr) {
    const std::string folder = logFolderForProfile(bxAPI_tp_config_path(planner_));
    int error = 0;
    if (!folder.empty() && bx::platform::create_folders(folder, &error)) logFolder_ = folder;
  }
  log_.setSink(makeLogSink(planner_, logFolder_));

  if (planner_ != nullptr) {
    bxAPI_io_diag_set(io(), bxdiag::kConnState, 0);
    bxAPI_io_diag_set(io(), bxdiag::kSysArmed, 0);
    bx_tp_set_process_handler(planner_, [this](int channel, bool on) { thc.onProcessLine(channel, on); });
    ethercat.start(config_.protocol.ecatKeys);
    registerIoDevice();
    // Until the card has homed them, the axes it homes are not referenced:
    // from the start, not only once the card answers.
    homing.publishSetUp();
  }

  auto worker = std::make_unique<StreamWorker>(*this, 8);
  worker_.swap(worker);
  worker.reset();
  worker_->startThread();
  return true;
}

void BxTarvikController::stop() {
  if (!started_.exchange(false)) return;
  stopping = true;
  setEnableSignal(false);
  setOnlineSignal(false);

  if (worker_ && online) {
    // Up to two more periods, so the card sees the last packets.
    const uint32_t ticks = worker_->periodTicks();
    const int64_t until = clock_.nowNs() + 50'000'000;
    while (worker_->periodTicks() - ticks < 2 && clock_.nowNs() < until) clock_.sleepMs(1);
  }
  if (worker_) {
    worker_->stopThread();
    if (online) worker_->syncPlannerPositions();
  }
  tuner.disable("the driver stopped");
  // The bridge polls and writes the card from its own thread: it ends before
  // the card is disarmed.
  if (ladder_) ladder_->stop();
  // The worker and the bridge have ended: this thread alone talks to the card now.
  // An arm a disable cut short may have reached the card: it is disarmed too.
  if (card_.socket().isOpen() && (armed || session.armCutShort())) session.enableDrive(false, 0, 600, 3);
  if (card_.socket().isOpen() && online) {
    resetUnusedAnalogOutputs();
    pushAnalogOutputs();
  }
  armed = false;
  online = false;
  worker_.reset();
  thc.stopPlasmaUnit();
  thc.stopSettingsSaver();
  card_.socket().close();
  lock_.release();
  if (planner_ != nullptr) {
    bxAPI_io_diag_set(io(), bxdiag::kConnState, 0);
    // The process handler points at this controller; it goes with it.
    bx_tp_set_process_handler(planner_, nullptr);
  }
  log_.flush();
}

void BxTarvikController::applySignal(int signal, uint64_t arg) {
  switch (signal) {
    case BX_DRIVER_SIGNAL_ENABLE: {
      {
        // An arm goes out before this disable or not at all.
        std::lock_guard<std::mutex> lock(armSendMutex_);
        enableRequest.exchange(arg != 0 ? 1 : 0);
        if (arg != 0) break;
        disables_.fetch_add(1);
        // Nor does a tuning start or a test move asked for before it.
        tuner.dropMotionRequests();
      }
      // Motion the worker checked before the count went up is on its way out
      // by the time this returns; any it checks from now on is held back.
      if (motionSending_.load()) {
        disablesWaiting_.fetch_add(1);
        while (motionSending_.load()) std::this_thread::yield();
        disablesWaiting_.fetch_sub(1);
      }
      break;
    }
    case BX_DRIVER_SIGNAL_HOME:
      homing.request(static_cast<int32_t>(static_cast<uint32_t>(arg & 0xFFFFFFFFu)));
      break;
    case BX_DRIVER_SIGNAL_CANCEL_HOMING:
      homing.requestCancel();
      break;
    case BX_DRIVER_SIGNAL_CONFIG_CHANGED:
      configChanged.exchange(true);
      break;
    case BX_DRIVER_SIGNAL_RUN_START:
      runStart.exchange(true);
      break;
    default:
      break;
  }
}

int BxTarvikController::logError(int code, const std::string& text) {
  log_.log(kLogError, code, text);
  return code;
}

int BxTarvikController::logWarn(int code, const std::string& text) {
  log_.log(kLogWarn, code, text);
  return code;
}

int BxTarvikController::logInfo(const std::string& text) {
  log_.log(kLogInfo, 0, text);
  return 0;
}

int BxTarvikController::logInfo(int code, const std::string& text) {
  log_.log(kLogInfo, code, text);
  return code;
}

void BxTarvikController::setOnlineSignal(bool on) {
  BxIO* catalogue = io();
  if (catalogue != nullptr && bxAPI_io_has_signal(catalogue, "Controller Online"))
    bxAPI_io_set_signal(catalogue, "Controller Online", on);
}

void BxTarvikController::setEnableSignal(bool on) {
  BxIO* catalogue = io();
  if (catalogue != nullptr && bxAPI_io_has_signal(catalogue, "Enable"))
    bxAPI_io_set_signal(catalogue, "Enable", on);
}

bool BxTarvikController::pollEstopRequest(std::string* reason) {
  if (planner_ == nullptr) return false;
  unsigned count = 0;
  int holding = 0;
  char text[160] = {};
  if (bxAPI_tp_estop_request(planner_, &count, &holding, text, sizeof text) == 0) return false;
  const bool changed = count != lastEstopRequestCount;
  lastEstopRequestCount = count;
  if (reason) *reason = text;
  return changed || holding != 0;
}

void BxTarvikController::recordScopeEvent(uint16_t code, double value, const char* text) {
  if (ScopeShared* shared = scope_.shared()) shared->recordEvent(code, value, text);
}

void BxTarvikController::startLadderBridge() {
  if (planner_ == nullptr) return;
  if (!boardRunsLadder(currentBoard().boardId)) return;
  if (!ladder_) {
    ladder_ = std::make_unique<LadderBridge>(
        planner_,
        [this](int level, const std::string& text) {
          if (level > 0) {
            log_.log(kLogWarn, service_code::kLadderWarning, text);
          } else {
            log_.log(kLogInfo, 0, text);
          }
        },
        clock_);
  }
  try {
    ladder_->start(ladderSettingsFor(card_.peer(), config_, protocolGeneration, firmwareNumber));
  } catch (const std::system_error& e) {
    logWarn(service_code::kLadderWarning,
            std::string("ladder: the status thread could not be started (") + e.what() + ")");
  }
}

std::string BxTarvikController::detectedBoardName() const { return boardName(detectedBoardId.load()); }

}  // namespace bxtarvik
