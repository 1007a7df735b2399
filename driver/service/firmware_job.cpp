// The firmware update job: queued by a host thread through the exports, run
// on the stream worker thread while the motion stream stands still, and
// collected by a poll. It takes the controller offline, brings the card into
// its bootloader, picks the image that fits, writes and checks it, restarts
// the card and lets the connection step find it again. Nothing here holds
// the job mutex across file access or a network wait.

#include <cstring>

#include "bxcore/io_api.h"
#include "link/board_catalogue.h"
#include "link/controller.h"
#include "platform/clock.h"
#include "service/firmware_description.h"
#include "service/firmware_version.h"

namespace bxtarvik {

namespace {

// Asks for the board of a card reached by its configured address, each
// waiting one identification time-out.
constexpr int kBoardAsks = 5;

}  // namespace

bool seenInBootloader(const CardIdentity& card, int64_t nowNs) {
  return card.bootloaderSeenAt != 0 && nowNs - card.bootloaderSeenAt < kBootloaderSightingNs;
}

int firmwareOffer(const CardIdentity& card, const FirmwareImage* offered, int64_t nowNs) {
  if (!card.known || offered == nullptr) return 0;
  if (seenInBootloader(card, nowNs)) return 3;
  if (card.line != 1 && offered->line == 1) return 2;
  if (card.line == offered->line && offered->version > card.firmware) return 1;
  return 0;
}

void copyField(char* field, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

void BxTarvikController::noteCardIdentity(const CardIdentity& identity) {
  const int64_t now = bx::platform::monotonic_ns();
  std::lock_guard<std::mutex> lock(jobMutex_);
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
  bundledFirmware_.scan(
      jobMutex_, firmwareFolder(config_.firmwareFolder), describeFirmware,
      [this](const std::string& line) { log_.log(kLogInfo, 0, line, true); }, config_.protocol.firmwareKeys);
}

bool BxTarvikController::beginFirmwareJob(const std::string& path) {
  std::lock_guard<std::mutex> lock(jobMutex_);
  if (firmwareJob_.queued || firmwareJob_.running) return false;
  firmwareJob_ = FirmwareJobBlock{};
  firmwareJob_.queued = true;
  firmwareJob_.path = path;
  firmwareJob_.status.state = 1;
  copyField(firmwareJob_.status.stage, sizeof firmwareJob_.status.stage, "Waiting for the driver");
  firmwareCancel.exchange(false);
  return true;
}

int BxTarvikController::firmwarePoll(FirmwareJobStatus* out) {
  std::lock_guard<std::mutex> lock(jobMutex_);
  if (!firmwareJob_.queued && !firmwareJob_.running && !firmwareJob_.finished) return -1;
  if (out != nullptr) *out = firmwareJob_.status;
  if (!firmwareJob_.finished) return 0;
  firmwareJob_ = FirmwareJobBlock{};
  return 1;
}

void BxTarvikController::firmwareInfo(FirmwareInfo* out) {
  std::memset(out, 0, sizeof *out);
  const int64_t now = bx::platform::monotonic_ns();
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
    std::lock_guard<std::mutex> lock(jobMutex_);
    serial = cardIdentity_.serial;
    const FirmwareImage* offered =
        cardIdentity_.known ? bundledFirmware_.pick(cardIdentity_.boardId) : nullptr;
    offer = firmwareOffer(cardIdentity_, offered, bx::platform::monotonic_ns());
    if (offered != nullptr) {
      version = offered->version;
      versionText = offered->versionText();
    }
  }
  BxIO* catalogue = io();
  bxAPI_io_diag_set(catalogue, "fw.offer", offer);
  bxAPI_io_diag_set(catalogue, "fw.serial", serial);
  bxAPI_io_diag_set(catalogue, "fw.bundled", version != 0 ? firmwareVersionNumber(version) : 0.0);
  bxAPI_io_diag_set_text(catalogue, "fw.bundledText", versionText.c_str());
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
  const bool hasProgress = text.rfind("Writing", 0) == 0 || text.rfind("Checking", 0) == 0 ||
                           text.rfind("Verifying", 0) == 0 || text.rfind("Starting", 0) == 0;
  setFirmwareStage(text, done, total, hasProgress);
  return !stopping.load() && !firmwareCancel.load();
}

bool BxTarvikController::finishFirmwareJob(bool ok, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(jobMutex_);
    FirmwareJobStatus& s = firmwareJob_.status;
    s.state = ok ? 2 : 3;
    s.busy = 0;
    copyField(s.message, sizeof s.message, text);
    firmwareJob_.running = false;
    firmwareJob_.finished = true;
  }
  if (ok) {
    logInfo(21015, "firmware update: " + text);
  } else {
    logError(21016, "firmware update failed: " + text);
  }
  nextConnectAttempt = 0;
  lastFoundKey.clear();
  publishFirmwareOffer();
  return true;
}

bool BxTarvikController::processFirmwareJob() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(jobMutex_);
    if (!firmwareJob_.queued || firmwareJob_.running) return false;
    firmwareJob_.queued = false;
    firmwareJob_.running = true;
    path = firmwareJob_.path;
  }
  bool ok = false;
  std::string text;
  try {
    runFirmwareJob(path, ok, text);
  } catch (const std::exception& e) {
    ok = false;
    text = std::string("The update stopped on an internal error (") + e.what() + "). Run the update again.";
  }
  return finishFirmwareJob(ok, text);
}

void BxTarvikController::runFirmwareJob(const std::string& path, bool& ok, std::string& text) {
  ok = false;
  if (armed.load()) {
    text = "Disable the machine first.";
    return;
  }
  scanBundledFirmware();
  CardIdentity card = cardIdentity();
  const bool restartAfterRefusal = !seenInBootloader(card, bx::platform::monotonic_ns());

  const BootloaderTimings timings = bootloaderTimings;
  const ProtocolConstants& protocol = config_.protocol;
  auto makeClient = [&](const std::string& address) {
    auto client = std::make_unique<BootloaderClient>(
        clock_, config_.adapterIp, address, protocol.bootloaderPort, protocol.bootloaderGuard, timings);
    client->setAbort([this] { return stopping.load(); });
    return client;
  };

  // The card this job updates: the one in session (the address the
  // connection step stored), else the card last identified.
  std::string address;
  uint16_t board = 0;
  if (online.load()) {
    address = config_.deviceIp;
    board = boardId;
    if (board == 0) {
      // Reached by its configured address, the card never said which board
      // it is: ask it, on the job's own socket. One lost or late answer must
      // not leave the job judging files against board 0000.
      auto client = makeClient(address);
      std::string error;
      BootloaderInfo info;
      bool answered = false;
      if (client->openSocket(error)) {
        for (int ask = 0; ask < kBoardAsks && !answered && !stopping.load(); ++ask)
          answered = client->readBootloaderInfo(info, timings.identifyMs);
      }
      if (answered) {
        CardIdentity identity;
        identity.inBootloader = info.inBootloader;
        identity.address = address;
        identity.boardId = info.boardId;
        identity.firmware = info.firmware;
        identity.bootloaderVersion = info.bootloaderVersion;
        identity.line = info.line;
        identity.serial = info.serial;
        noteCardIdentity(identity);
        board = info.boardId;
      }
      if (board == 0) {
        text = !error.empty() ? error + "; nothing was changed."
                              : "The controller at " + address +
                                    " did not say which board it is; nothing was changed. Check its network "
                                    "connection and run the update again.";
        return;
      }
    }
  } else if (card.known) {
    address = card.address;
    board = card.boardId;
  } else {
    text = "No controller is connected.";
    return;
  }

  std::vector<FirmwareImage> candidates;
  if (!path.empty()) {
    FirmwareImage image;
    std::string error;
    if (!readFirmwareFile(path, image, &error, protocol.firmwareKeys)) {
      text = error;
      return;
    }
    if (image.boardId != board) {
      char line[128];
      std::snprintf(line, sizeof line, "That file is firmware for board %04X; this controller is board %04X.",
                    static_cast<unsigned>(image.boardId), static_cast<unsigned>(board));
      text = line;
      return;
    }
    candidates.push_back(std::move(image));
  } else {
    std::string folder;
    {
      std::lock_guard<std::mutex> lock(jobMutex_);
      for (const FirmwareImage& image : bundledFirmware_.images())
        if (image.boardId == board) candidates.push_back(image);
      folder = bundledFirmware_.folder();
    }
    if (candidates.empty()) {
      text = "This Brennix has no firmware for the " + boardNameWithAlias(board) + " (looked in " +
             (folder.empty() ? std::string("drivers/firmware") : folder) + ").";
      return;
    }
  }

  setFirmwareStage("Taking the controller offline", 0, 0, false);
  if (online.load()) handleOffline("firmware update", true);
  logInfo("firmware update: starting on the controller at " + address);

  auto client = makeClient(address);
  std::string error;
  if (!client->openSocket(error)) {
    text = error;
    return;
  }
  const FirmwareProgress progress = [this](const std::string& stage, uint64_t done, uint64_t total) {
    return onFirmwareProgress(stage, done, total);
  };
  BootloaderInfo info;
  if (!client->restartIntoBootloader(info, progress, error)) {
    text = error == "cancelled" ? "Cancelled; nothing was changed." : error + ".";
    return;
  }

  std::string refusal;
  const FirmwareImage* chosen = nullptr;
  for (const FirmwareImage& candidate : candidates) {
    const std::string why = checkImageFits(info, candidate, board);
    if (!why.empty()) {
      if (refusal.empty()) refusal = why;
      continue;
    }
    if (chosen == nullptr || candidate.version > chosen->version) chosen = &candidate;
  }
  if (chosen == nullptr || firmwareCancel.load() || stopping.load()) {
    std::string suffix;
    if (restartAfterRefusal) {
      client->restartIntoApplication();
      suffix = " The controller was restarted on the firmware it had.";
    }
    text = chosen != nullptr ? "Cancelled; nothing was changed." + suffix
                             : "Not updated: " + refusal + "." + suffix;
    return;
  }

  logInfo("firmware update: writing " + describeFirmware(*chosen));
  if (!client->downloadImage(*chosen, progress, error)) {
    text = "The update did not finish: " + error +
           (error.find("bootloader") != std::string::npos
                ? "."
                : ". The controller waits in its bootloader; run the update again.");
    return;
  }
  if (client->signatureMs() > 0) {
    logInfo("firmware update: the controller checked the signature in " +
            std::to_string((client->signatureMs() + 500) / 1000) + " s");
  }
  setFirmwareStage("Restarting the controller", 0, 0, false);
  client->restartIntoApplication();
  BootloaderInfo after;
  if (!client->waitForApplication(after, timings.applicationLimitMs, progress)) {
    text =
        "The firmware was written and verified, but the controller did not answer after the restart. Switch "
        "the "
        "controller off and on.";
    return;
  }
  if (after.firmware == chosen->version) {
    ok = true;
    text = "The controller now runs " + describeFirmware(*chosen) + ".";
    return;
  }
  text = "The controller restarted with firmware " + firmwareVersionText(after.firmware) + ", not " +
         chosen->versionText() + ". Run the update again.";
}

}  // namespace bxtarvik
