// The firmware update job's steps. Nothing here holds the mutex across file
// access or a network wait.

#include "service/firmware_updater.h"

#include <cstring>

#include "link/board_catalogue.h"
#include "link/link_codes.h"
#include "link/logger.h"
#include "service/firmware_description.h"
#include "service/firmware_version.h"

namespace bxtarvik {

namespace {

// Asks for the board of a card reached by its configured address, each
// waiting one identification time-out.
constexpr int kBoardAsks = 5;

}  // namespace

// Replaces the whole stored identity and ignores what the caller had in known and
// bootloaderSeenAt. The time of the last bootloader sighting outlives a report from the running
// application: if the card was seen there at time T and now reports inBootloader false, T stays;
// if it reports true, the present time takes its place.
void FirmwareUpdater::noteCardIdentity(const CardIdentity& identity) {
  const int64_t now = ports_.clock().nowNs();
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t seen = card_.bootloaderSeenAt;
  card_ = identity;
  card_.known = true;
  card_.bootloaderSeenAt = identity.inBootloader ? now : seen;
}

CardIdentity FirmwareUpdater::cardIdentity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return card_;
}

// Call it without mutex_ held: the scan is handed the mutex itself, because reading the folder
// must not block host threads in poll and info. The lines it reports are logged as quiet ones.
void FirmwareUpdater::scanBundled() {
  const DriverConfig& config = ports_.config();
  bundled_.scan(
      mutex_, firmwareFolder(config.firmwareFolder), describeFirmware,
      [this](const std::string& line) { ports_.log(kLogInfo, 0, line, true); }, config.protocol.firmwareKeys);
}

// Refuses while a job is queued or running. A finished job that was not collected is overwritten
// and its result is lost. The status says Running from here on, although the worker has yet to
// take the job in process.
bool FirmwareUpdater::begin(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (job_.phase == FirmwareJobPhase::Queued || job_.phase == FirmwareJobPhase::Running) return false;
  job_ = FirmwareJobBlock{};
  job_.phase = FirmwareJobPhase::Queued;
  job_.path = path;
  job_.status.state = static_cast<int32_t>(FirmwareJobState::Running);
  copyField(job_.status.stage, sizeof job_.status.stage, "Waiting for the driver");
  // Clears a cancel left from an earlier job. This happens under the lock, before the worker can
  // take the job, so a cancel that comes after begin returns still counts, even while the job
  // waits.
  cancel_.exchange(false);
  return true;
}

int FirmwareUpdater::poll(FirmwareJobStatus* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (job_.phase == FirmwareJobPhase::Free) return -1;
  // Copied before the phase is judged, so the poll that collects the job also gets its final
  // message. A null out still collects a finished job and drops its result.
  if (out != nullptr) *out = job_.status;
  if (job_.phase != FirmwareJobPhase::Finished) return 0;
  job_ = FirmwareJobBlock{};
  return 1;
}

void FirmwareUpdater::info(FirmwareInfo* out) {
  // Zeroes the struct first, since the offer fields below are filled only when a bundled image
  // fits; a card not yet known gets no offer. out must not be null.
  std::memset(out, 0, sizeof *out);
  const int64_t now = ports_.clock().nowNs();
  std::lock_guard<std::mutex> lock(mutex_);
  const CardIdentity& card = card_;
  out->cardKnown = card.known ? 1 : 0;
  out->inBootloader = seenInBootloader(card, now) ? 1 : 0;
  out->boardId = card.boardId;
  out->firmware = card.firmware;
  out->line = card.line;
  out->bootloaderVersion = card.bootloaderVersion;
  out->serial = card.serial;
  copyField(out->address, sizeof out->address, card.address);
  copyField(out->boardName, sizeof out->boardName, boardNameWithAlias(card.boardId));
  copyField(out->folder, sizeof out->folder, bundled_.folder());
  const FirmwareImage* offered = card.known ? bundled_.pick(card.boardId) : nullptr;
  if (offered != nullptr) {
    out->offerVersion = offered->version;
    out->offerLine = offered->line;
    out->offer = firmwareOffer(card, offered, now);
    copyField(out->offerText, sizeof out->offerText, describeFirmware(*offered));
  }
}

// The note is filled under the lock and published after its release, so publishing does not hold
// up poll or info.
void FirmwareUpdater::publishOffer() {
  scanBundled();
  FirmwareOfferNote note;
  uint16_t version = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    note.serial = card_.serial;
    const FirmwareImage* offered = card_.known ? bundled_.pick(card_.boardId) : nullptr;
    note.offer = firmwareOffer(card_, offered, ports_.clock().nowNs());
    if (offered != nullptr) {
      // Only the word and the text leave this block: offered points to an image in the bundled
      // list, which the mutex guards.
      version = offered->version;
      note.bundledText = offered->versionText();
    }
  }
  note.bundled = version != 0 ? firmwareVersionNumber(version) : 0.0;
  ports_.publishOffer(note);
}

void FirmwareUpdater::setStage(const std::string& text, uint64_t done, uint64_t total, bool hasProgress) {
  std::lock_guard<std::mutex> lock(mutex_);
  FirmwareJobStatus& s = job_.status;
  copyField(s.stage, sizeof s.stage, text);
  s.done = static_cast<int32_t>(done);
  s.total = static_cast<int32_t>(total);
  s.busy = hasProgress ? 1 : 0;
}

// The first word of the stage text decides whether busy is set, so rewording a stage in the client
// changes what the host sees. Returning false asks the client to give up; a cancel therefore takes
// effect at a progress report, not at once.
bool FirmwareUpdater::onProgress(const std::string& text, uint64_t done, uint64_t total) {
  const bool hasProgress = text.rfind("Writing", 0) == 0 || text.rfind("Checking", 0) == 0 ||
                           text.rfind("Verifying", 0) == 0 || text.rfind("Starting", 0) == 0;
  setStage(text, done, total, hasProgress);
  return !ports_.stopping() && !cancel_.load();
}

// Returns true for a failed job too, because process passes it on as "a job was run". Message and
// Finished phase are set under one lock, so a poll cannot see Finished with an old message. The
// host may collect the job before the reconnect below has begun.
bool FirmwareUpdater::finish(bool ok, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    FirmwareJobStatus& s = job_.status;
    s.state = static_cast<int32_t>(ok ? FirmwareJobState::Succeeded : FirmwareJobState::Failed);
    s.busy = 0;
    copyField(s.message, sizeof s.message, text);
    job_.phase = FirmwareJobPhase::Finished;
  }
  if (ok) {
    ports_.log(kLogInfo, linkcode::kFirmwareUpdated, "firmware update: " + text, false);
  } else {
    ports_.log(kLogError, linkcode::kFirmwareUpdateFailed, "firmware update failed: " + text, false);
  }
  // Runs after refusals and failures as well, because the job may have taken the controller
  // offline by then.
  ports_.connectAgain();
  publishOffer();
  return true;
}

bool FirmwareUpdater::process() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (job_.phase != FirmwareJobPhase::Queued) return false;
    // Claimed under the lock but run without it, so poll and info stay responsive during the
    // update.
    job_.phase = FirmwareJobPhase::Running;
    path = job_.path;
  }
  Outcome outcome;
  try {
    outcome = run(path);
  } catch (const std::exception& e) {
    // An exception becomes a failed outcome so that finish still runs. Otherwise the phase would
    // stay at Running and begin would refuse later jobs.
    outcome = {false, std::string("The update stopped on an internal error (") + e.what() +
                          "). Run the update again."};
  }
  return finish(outcome.ok, outcome.text);
}

std::unique_ptr<BootloaderClient> FirmwareUpdater::makeClient(const std::string& address) const {
  const DriverConfig& config = ports_.config();
  const ProtocolConstants& protocol = config.protocol;
  auto client = std::make_unique<BootloaderClient>(config.adapterIp, address, protocol.bootloaderPort,
                                                   protocol.bootloaderGuard, timings, ports_.clock());
  // Only the controller's stop is wired in here; a host's cancel reaches the client through the
  // progress callback. The lambda captures this, so the client must not outlive the updater.
  client->setAbort([this] { return ports_.stopping(); });
  return client;
}

uint16_t FirmwareUpdater::askCardBoard(const std::string& address, std::string& error) {
  // Reached by its configured address, the card never said which board it
  // is: ask it, on the job's own socket. One lost or late answer must not
  // leave the job judging files against board 0000.
  auto client = makeClient(address);
  BootloaderInfo info;
  bool answered = false;
  if (client->openSocket(error)) {
    // A silent card costs the full five waits: if identifyMs were 200, about one second. The loop
    // ends sooner on an answer or when the controller stops.
    for (int ask = 0; ask < kBoardAsks && !answered && !ports_.stopping(); ++ask)
      answered = client->readBootloaderInfo(info, timings.identifyMs);
  }
  if (!answered) return 0;
  CardIdentity identity;
  identity.inBootloader = info.inBootloader;
  identity.address = address;
  identity.boardId = info.boardId;
  identity.firmware = info.firmware;
  identity.bootloaderVersion = info.bootloaderVersion;
  identity.line = info.line;
  identity.serial = info.serial;
  // Stored like any other report, so info and the next offer know this card too.
  noteCardIdentity(identity);
  return info.boardId;
}

// An empty path selects the bundled images. A given file is read without the lock; the bundled
// list is guarded by mutex_, so its plan is made while holding it.
FirmwareCandidates FirmwareUpdater::candidates(const std::string& path, uint16_t board) {
  if (!path.empty()) {
    FirmwareImage image;
    std::string error;
    if (!readFirmwareFile(path, image, &error, ports_.config().protocol.firmwareKeys)) return {{}, error};
    return planFromFile(std::move(image), board);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return planFromBundle(bundled_.images(), bundled_.folder(), board);
}

FirmwareUpdater::Outcome FirmwareUpdater::run(const std::string& path) {
  const bool armedNow = ports_.armed();
  if (!armedNow) scanBundled();
  const CardIdentity card = cardIdentity();
  // Recorded before the card is asked or restarted, since both change its state or what is known
  // of it. A card already waiting in its bootloader is left there when no image is written.
  const bool restartAfterRefusal = !seenInBootloader(card, ports_.clock().nowNs());
  FirmwareTarget target =
      planFirmwareTarget(armedNow, ports_.online(), ports_.config().deviceIp, ports_.sessionBoard(), card);
  if (!target.refusal.empty()) return {false, target.refusal};
  // Only a card in session is asked. Offline, board 0 goes on to candidates, and the choice in
  // write rests on what the bootloader itself reports.
  if (ports_.online() && target.board == 0) {
    std::string error;
    target.board = askCardBoard(target.address, error);
    if (target.board == 0) return {false, unknownBoardText(target.address, error)};
  }
  const FirmwareCandidates plan = candidates(path, target.board);
  if (!plan.refusal.empty()) return {false, plan.refusal};
  return write(target, plan.images, restartAfterRefusal);
}

FirmwareUpdater::Outcome FirmwareUpdater::write(const FirmwareTarget& target,
                                                const std::vector<FirmwareImage>& candidates,
                                                bool restartAfterRefusal) {
  setStage("Taking the controller offline", 0, 0, false);
  // Comes before the job opens its own socket, so that the normal connection is down while the
  // card restarts. Refusals in run return before this point.
  ports_.goOffline();
  ports_.log(kLogInfo, 0, "firmware update: starting on the controller at " + target.address, false);

  auto client = makeClient(target.address);
  std::string error;
  if (!client->openSocket(error)) return {false, error};
  const FirmwareProgress progress = [this](const std::string& stage, uint64_t done, uint64_t total) {
    return onProgress(stage, done, total);
  };
  BootloaderInfo info;
  if (!client->restartIntoBootloader(info, progress, error))
    return {false, error == "cancelled" ? "Cancelled; nothing was changed." : error + "."};

  const FirmwareChoice choice = chooseFirmwareImage(info, candidates);
  // The last check for a cancel or stop before the download starts.
  if (choice.image == nullptr || cancel_.load() || ports_.stopping()) {
    if (restartAfterRefusal) client->restartIntoApplication();
    return {false, notWrittenText(choice, restartAfterRefusal)};
  }
  const FirmwareImage& chosen = *choice.image;
  ports_.log(kLogInfo, 0, "firmware update: writing " + describeFirmware(chosen), false);
  if (!client->downloadImage(chosen, progress, error)) {
    // The error is searched for "bootloader" so that the user is not told twice where the
    // controller waits.
    return {false, "The update did not finish: " + error +
                       (error.find("bootloader") != std::string::npos
                            ? "."
                            : ". The controller waits in its bootloader; run the update again.")};
  }
  if (client->signatureMs() > 0) {
    // Rounded to the nearest second: 1499 ms gives 1, 1500 ms gives 2.
    ports_.log(kLogInfo, 0,
               "firmware update: the controller checked the signature in " +
                   std::to_string((client->signatureMs() + 500) / 1000) + " s",
               false);
  }
  setStage("Restarting the controller", 0, 0, false);
  client->restartIntoApplication();
  BootloaderInfo after;
  if (!client->waitForApplication(after, timings.applicationLimitMs, progress)) {
    return {false,
            "The firmware was written and verified, but the controller did not answer after the restart. "
            "Switch the controller off and on."};
  }
  Outcome outcome;
  // A finished download is not yet a success: the version the restarted card reports is compared
  // with the chosen image.
  outcome.ok = firmwareRunsChosen(after.firmware, chosen, outcome.text);
  return outcome;
}

}  // namespace bxtarvik
