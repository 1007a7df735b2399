// The firmware update job: queued by a host thread through the exports, run
// on the stream worker thread while the motion stream stands still, and
// collected by a poll. It takes the controller offline, brings the card into
// its bootloader, picks the image that fits, writes and checks it, restarts
// the card and lets the connection step find it again. Nothing here holds
// the job mutex across file access or a network wait.

#include <cstring>

#include "bx_diag_keys.h"
#include "bxcore/io_api.h"
#include "controller/controller.h"
#include "link/board_catalogue.h"
#include "link/link_codes.h"
#include "service/firmware_description.h"
#include "service/firmware_version.h"

namespace bxtarvik {

namespace {

// Asks for the board of a card reached by its configured address, each
// waiting one identification time-out.
constexpr int kBoardAsks = 5;

}  // namespace

void BxTarvikController::noteCardIdentity(const CardIdentity& identity) {
  const int64_t now = clock_.nowNs();
  std::lock_guard<std::mutex> lock(jobMutex_);
  // Saved before the assignment overwrites it: an identity reported outside the bootloader keeps
  // the time of the last bootloader sighting, and one reported inside it is stamped with the
  // present time.
  const int64_t seen = cardIdentity_.bootloaderSeenAt;
  cardIdentity_ = identity;
  cardIdentity_.known = true;
  cardIdentity_.bootloaderSeenAt = identity.inBootloader ? now : seen;
}

CardIdentity BxTarvikController::cardIdentity() const {
  std::lock_guard<std::mutex> lock(jobMutex_);
  return cardIdentity_;
}

void BxTarvikController::scanBundledFirmware() {
  // The mutex is handed over unlocked, since the scan reads files. The other methods read the
  // image list under this same mutex.
  bundledFirmware_.scan(
      jobMutex_, firmwareFolder(config_.firmwareFolder), describeFirmware,
      [this](const std::string& line) { log_.log(kLogInfo, 0, line, true); }, config_.protocol.firmwareKeys);
}

// Claims the controller's single job slot. A queued or running job makes it return false; a
// finished one whose result was not yet polled is overwritten.
bool BxTarvikController::beginFirmwareJob(const std::string& path) {
  std::lock_guard<std::mutex> lock(jobMutex_);
  if (firmwareJob_.phase == FirmwareJobPhase::Queued || firmwareJob_.phase == FirmwareJobPhase::Running)
    return false;
  firmwareJob_ = FirmwareJobBlock{};
  firmwareJob_.phase = FirmwareJobPhase::Queued;
  firmwareJob_.path = path;
  // The status already says running while the phase is only queued, so a poll sees one unbroken
  // state until the job ends.
  firmwareJob_.status.state = static_cast<int32_t>(FirmwareJobState::Running);
  copyField(firmwareJob_.status.stage, sizeof firmwareJob_.status.stage, "Waiting for the driver");
  // A cancel left over from an earlier job would otherwise end this one at its first progress
  // report.
  firmwareCancel.exchange(false);
  return true;
}

// Returns -1 without a job, 0 while one is queued or running and 1 once when it has finished. That
// last poll frees the slot, even when out is null, so the next returns -1 unless a new job was
// queued.
int BxTarvikController::firmwarePoll(FirmwareJobStatus* out) {
  std::lock_guard<std::mutex> lock(jobMutex_);
  if (firmwareJob_.phase == FirmwareJobPhase::Free) return -1;
  if (out != nullptr) *out = firmwareJob_.status;
  if (firmwareJob_.phase != FirmwareJobPhase::Finished) return 0;
  firmwareJob_ = FirmwareJobBlock{};
  return 1;
}

void BxTarvikController::firmwareInfo(FirmwareInfo* out) {
  // Zeroed first, so the offer fields read 0 and empty when no bundled image fits the card.
  std::memset(out, 0, sizeof *out);
  const int64_t now = clock_.nowNs();
  std::lock_guard<std::mutex> lock(jobMutex_);
  const CardIdentity& card = cardIdentity_;
  out->cardKnown = card.known ? 1 : 0;
  out->inBootloader = seenInBootloader(card, now) ? 1 : 0;
  out->boardId = card.boardId;
  out->firmware = card.firmware;
  out->line = card.line;
  out->bootloaderVersion = card.bootloaderVersion;
  out->serial = card.serial;
  copyField(out->address, sizeof out->address, card.address);
  copyField(out->boardName, sizeof out->boardName, boardNameWithAlias(card.boardId));
  copyField(out->folder, sizeof out->folder, bundledFirmware_.folder());
  // Points into the bundled list, so it may be used only while the mutex is held.
  const FirmwareImage* offered = card.known ? bundledFirmware_.pick(card.boardId) : nullptr;
  if (offered != nullptr) {
    out->offerVersion = offered->version;
    out->offerLine = offered->line;
    out->offer = firmwareOffer(card, offered, now);
    copyField(out->offerText, sizeof out->offerText, describeFirmware(*offered));
  }
}

void BxTarvikController::publishFirmwareOffer() {
  scanBundledFirmware();
  if (planner_ == nullptr) return;
  int offer = 0;
  uint32_t serial = 0;
  uint16_t version = 0;
  std::string versionText;
  {
    // The version and its text are copied out here because the image pointer must not outlive the
    // lock; the diagnostics are then set without it.
    std::lock_guard<std::mutex> lock(jobMutex_);
    serial = cardIdentity_.serial;
    const FirmwareImage* offered =
        cardIdentity_.known ? bundledFirmware_.pick(cardIdentity_.boardId) : nullptr;
    offer = firmwareOffer(cardIdentity_, offered, clock_.nowNs());
    if (offered != nullptr) {
      version = offered->version;
      versionText = offered->versionText();
    }
  }
  BxIO* catalogue = io();
  bxAPI_io_diag_set(catalogue, bxdiag::kFwOffer, offer);
  bxAPI_io_diag_set(catalogue, bxdiag::kFwSerial, serial);
  bxAPI_io_diag_set(catalogue, bxdiag::kFwBundled, version != 0 ? firmwareVersionNumber(version) : 0.0);
  bxAPI_io_diag_set_text(catalogue, bxdiag::kFwBundledText, versionText.c_str());
}

void BxTarvikController::setFirmwareStage(const std::string& text, uint64_t done, uint64_t total,
                                          bool hasProgress) {
  std::lock_guard<std::mutex> lock(jobMutex_);
  FirmwareJobStatus& s = firmwareJob_.status;
  copyField(s.stage, sizeof s.stage, text);
  s.done = static_cast<int32_t>(done);
  s.total = static_cast<int32_t>(total);
  s.busy = hasProgress ? 1 : 0;
}

bool BxTarvikController::onFirmwareProgress(const std::string& text, uint64_t done, uint64_t total) {
  // rfind with position 0 tests the beginning of the text only, so this depends on the stage
  // wording: a text starting with "Writing" sets busy to 1, while "Restarting the controller" does
  // not match "Starting" and gives 0.
  const bool hasProgress = text.rfind("Writing", 0) == 0 || text.rfind("Checking", 0) == 0 ||
                           text.rfind("Verifying", 0) == 0 || text.rfind("Starting", 0) == 0;
  setFirmwareStage(text, done, total, hasProgress);
  // False tells the caller to give up, either because the controller is stopping or because the
  // host cancelled.
  return !stopping.load() && !firmwareCancel.load();
}

bool BxTarvikController::finishFirmwareJob(bool ok, const std::string& text) {
  {
    // Message, state and phase change under one lock, so a poll that sees the job finished also
    // gets its final text.
    std::lock_guard<std::mutex> lock(jobMutex_);
    FirmwareJobStatus& s = firmwareJob_.status;
    s.state = static_cast<int32_t>(ok ? FirmwareJobState::Succeeded : FirmwareJobState::Failed);
    s.busy = 0;
    copyField(s.message, sizeof s.message, text);
    firmwareJob_.phase = FirmwareJobPhase::Finished;
  }
  if (ok) {
    logInfo(linkcode::kFirmwareUpdated, "firmware update: " + text);
  } else {
    logError(linkcode::kFirmwareUpdateFailed, "firmware update failed: " + text);
  }
  nextConnectAttempt_ = 0;
  reported_.lastFound.clear();
  publishFirmwareOffer();
  // True means that a job was handled, not that it succeeded; processFirmwareJob passes it on.
  return true;
}

bool BxTarvikController::processFirmwareJob() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(jobMutex_);
    if (firmwareJob_.phase != FirmwareJobPhase::Queued) return false;
    firmwareJob_.phase = FirmwareJobPhase::Running;
    path = firmwareJob_.path;
  }
  FirmwareOutcome outcome;
  // Without this catch an exception would leave the phase at Running, and beginFirmwareJob would
  // refuse each later job.
  try {
    outcome = runFirmwareJob(path);
  } catch (const std::exception& e) {
    outcome = {false, std::string("The update stopped on an internal error (") + e.what() +
                          "). Run the update again."};
  }
  return finishFirmwareJob(outcome.ok, outcome.text);
}

std::unique_ptr<BootloaderClient> BxTarvikController::makeBootloaderClient(const std::string& address) const {
  const ProtocolConstants& protocol = config_.protocol;
  auto client = std::make_unique<BootloaderClient>(config_.adapterIp, address, protocol.bootloaderPort,
                                                   protocol.bootloaderGuard, bootloaderTimings, clock_);
  // Only a stopping controller aborts through this hook; a host's cancel travels through the
  // progress callback. The hook captures this, so the client must not outlive the controller.
  client->setAbort([this] { return stopping.load(); });
  return client;
}

uint16_t BxTarvikController::askCardBoard(const std::string& address, std::string& error) {
  // Reached by its configured address, the card never said which board it
  // is: ask it, on the job's own socket. One lost or late answer must not
  // leave the job judging files against board 0000.
  auto client = makeBootloaderClient(address);
  BootloaderInfo info;
  bool answered = false;
  if (client->openSocket(error)) {
    for (int ask = 0; ask < kBoardAsks && !answered && !stopping.load(); ++ask)
      answered = client->readBootloaderInfo(info, bootloaderTimings.identifyMs);
  }
  // The error text is filled only when the socket did not open; a card that stays silent gives 0
  // with the text unchanged.
  if (!answered) return 0;
  CardIdentity identity;
  identity.inBootloader = info.inBootloader;
  identity.address = address;
  identity.boardId = info.boardId;
  identity.firmware = info.firmware;
  identity.bootloaderVersion = info.bootloaderVersion;
  identity.line = info.line;
  identity.serial = info.serial;
  noteCardIdentity(identity);
  return info.boardId;
}

// An empty path means the bundled images. A named file is read before the mutex is taken, and its
// read error becomes the refusal.
FirmwareCandidates BxTarvikController::firmwareCandidates(const std::string& path, uint16_t board) {
  if (!path.empty()) {
    FirmwareImage image;
    std::string error;
    if (!readFirmwareFile(path, image, &error, config_.protocol.firmwareKeys)) return {{}, error};
    return planFromFile(std::move(image), board);
  }
  std::lock_guard<std::mutex> lock(jobMutex_);
  return planFromBundle(bundledFirmware_.images(), bundledFirmware_.folder(), board);
}

BxTarvikController::FirmwareOutcome BxTarvikController::runFirmwareJob(const std::string& path) {
  // Read once, so the decision to scan and the plan below go by the same value.
  const bool armedNow = armed.load();
  if (!armedNow) scanBundledFirmware();
  const CardIdentity card = cardIdentity();
  // Settled before the job touches the card: one that was running its application is restarted
  // into it if no image gets written, while one already seen in its bootloader is left there.
  const bool restartAfterRefusal = !seenInBootloader(card, clock_.nowNs());
  FirmwareTarget target = planFirmwareTarget(armedNow, online.load(), config_.deviceIp, boardId, card);
  if (!target.refusal.empty()) return {false, target.refusal};
  if (online.load() && target.board == 0) {
    std::string error;
    target.board = askCardBoard(target.address, error);
    if (target.board == 0) return {false, unknownBoardText(target.address, error)};
  }
  // The last check made with the link still up: a refusal up to here returns before writeFirmware
  // takes the controller offline.
  const FirmwareCandidates candidates = firmwareCandidates(path, target.board);
  if (!candidates.refusal.empty()) return {false, candidates.refusal};
  return writeFirmware(target, candidates.images, restartAfterRefusal);
}

BxTarvikController::FirmwareOutcome BxTarvikController::writeFirmware(
    const FirmwareTarget& target, const std::vector<FirmwareImage>& candidates, bool restartAfterRefusal) {
  setFirmwareStage("Taking the controller offline", 0, 0, false);
  if (online.load()) handleOffline("firmware update", true);
  logInfo("firmware update: starting on the controller at " + target.address);

  auto client = makeBootloaderClient(target.address);
  std::string error;
  if (!client->openSocket(error)) return {false, error};
  const FirmwareProgress progress = [this](const std::string& stage, uint64_t done, uint64_t total) {
    return onFirmwareProgress(stage, done, total);
  };
  BootloaderInfo info;
  // The client's exact text "cancelled" selects the first message; another error is shown as it is
  // with a full stop added.
  if (!client->restartIntoBootloader(info, progress, error))
    return {false, error == "cancelled" ? "Cancelled; nothing was changed." : error + "."};

  const FirmwareChoice choice = chooseFirmwareImage(info, candidates, target.board);
  // A cancel or stop that came during the restart is caught here, before writing begins.
  if (choice.image == nullptr || firmwareCancel.load() || stopping.load()) {
    if (restartAfterRefusal) client->restartIntoApplication();
    return {false, notWrittenText(choice, restartAfterRefusal)};
  }
  const FirmwareImage& chosen = *choice.image;
  logInfo("firmware update: writing " + describeFirmware(chosen));
  if (!client->downloadImage(chosen, progress, error)) {
    // An error that already mentions the bootloader gets just a full stop, so the advice is not
    // given twice.
    return {false, "The update did not finish: " + error +
                       (error.find("bootloader") != std::string::npos
                            ? "."
                            : ". The controller waits in its bootloader; run the update again.")};
  }
  if (client->signatureMs() > 0) {
    logInfo("firmware update: the controller checked the signature in " +
            std::to_string((client->signatureMs() + 500) / 1000) + " s");
  }
  setFirmwareStage("Restarting the controller", 0, 0, false);
  client->restartIntoApplication();
  BootloaderInfo after;
  if (!client->waitForApplication(after, bootloaderTimings.applicationLimitMs, progress)) {
    return {false,
            "The firmware was written and verified, but the controller did not answer after the restart. "
            "Switch the controller off and on."};
  }
  FirmwareOutcome outcome;
  // Success is judged by the version the restarted card reports, not by the finished download; the
  // same call fills in the text shown to the host.
  outcome.ok = firmwareRunsChosen(after.firmware, chosen, outcome.text);
  return outcome;
}

}  // namespace bxtarvik
