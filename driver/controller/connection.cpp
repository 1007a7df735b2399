// The connection state machine: while offline, once per detect period, find
// the card (an IDENTIFY scan or the configured address), check its board,
// firmware and FPGA image, take its lock file, open the session and download
// the configuration, then go online. handleOffline is the way back. Every
// situation is reported once, keyed by a flag or by a text of its values.

#include <cstdio>

#include "bx_diag_keys.h"
#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "controller/controller.h"
#include "controller/stream_worker.h"
#include "link/discovery.h"
#include "link/link_codes.h"
#include "link/text_util.h"
#include "service/firmware_version.h"
#include "wire/frame_header.h"
#include "wire/refusal_codes.h"

namespace bxtarvik {
namespace {

// Pads to at least four digits, so 0x1A gives "001A"; the buffer also holds the eight digits of a
// full 32-bit value.
std::string hex4(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

}  // namespace

std::string BxTarvikController::periodText() const {
  return std::to_string(static_cast<long long>(config_.detectPeriodMs));
}

// The text is stored in deviceIp even when it does not parse; the peer is then an empty one.
// connectFallBack looks for a zero peer address and calls this again before it goes on to the
// lock.
void BxTarvikController::setCardAddress(const std::string& address) {
  config_.deviceIp = address;
  uint32_t ip = 0;
  card_.setPeer(bx::platform::parse_ipv4(address, &ip) ? UdpPeer{ip, config_.devicePort} : UdpPeer{});
}

// worker_ is null before start() and after stop(), hence the test. n > 0 is checked before the
// cast, because a receive error of -1 would turn into a huge size_t.
int BxTarvikController::receiveFromCard(uint8_t* buffer, size_t size, int timeoutMs) {
  const int n = card_.receiveFromCard(buffer, size, timeoutMs);
  // A card datagram read by a request or the arming's position wait, not by
  // the receive dispatch, still shows that the card is alive.
  if (n > 0 && worker_ && hasFrameMagic(buffer, static_cast<size_t>(n)))
    worker_->noteCardHeard(clock_.nowNs());
  return n;
}

// Only generation 1 takes sessionKey. Every other value, including the 0 the controller starts
// with, takes the legacy key.
uint32_t BxTarvikController::expectedSessionKey() const {
  return protocolGeneration == 1 ? config_.protocol.sessionKey : config_.protocol.sessionKeyLegacy;
}

// Without a scan no IDENTIFY reply has told the card's generation, so either key is accepted.
// After a scan the generation is known and only its own key passes: a generation 1 card answering
// with the legacy key is refused.
bool acceptsSessionKey(uint32_t key, bool foundByScan, uint8_t generation,
                       const ProtocolConstants& protocol) {
  if (!foundByScan) return key == protocol.sessionKey || key == protocol.sessionKeyLegacy;
  return key == (generation == 1 ? protocol.sessionKey : protocol.sessionKeyLegacy);
}

// A non-empty lastFound stands for "found by a scan". handleOffline and connectAgain clear it, so
// an attempt at a configured address that follows them without a scan accepts both keys again.
bool BxTarvikController::isAcceptedSessionKey(uint32_t key) const {
  return acceptsSessionKey(key, !reported_.lastFound.empty(), protocolGeneration, config_.protocol);
}

// The report is keyed by address, card key and firmware: the same three values are logged once,
// however many attempts fail, and a change in one of them logs again. connectConfigure clears the
// key on success, so a mismatch after a good connection is reported anew.
void BxTarvikController::reportSessionKeyMismatch(uint32_t cardKey) {
  const std::string key =
      config_.deviceIp + "#" + std::to_string(cardKey) + "#" + std::to_string(firmwareNumber);
  if (key == reported_.sessionKeyMismatch) return;
  reported_.sessionKeyMismatch = key;
  const std::string suffix =
      firmwareNumber != 0 ? " (firmware " + firmwareVersionText(firmwareNumber) + ")" : "";
  char cardKeyText[16];
  std::snprintf(cardKeyText, sizeof cardKeyText, "0x%08X", cardKey);
  // The key this driver expects is a shared secret: never written to a log.
  logError(
      linkcode::kSessionKeyMismatch,
      "Tarvik at " + config_.deviceIp + suffix + " runs firmware this driver cannot talk to (session key " +
          cardKeyText + ") — update the controller firmware to " +
          firmwareVersionText(minimumFirmware(boardId, protocolGeneration)) + " or later. Retrying every " +
          periodText() + " ms; it connects as soon as the firmware matches.");
}

// Hands the updater the identity of a card, whether it runs its firmware or waits in its
// bootloader. For a bootloader card the scan sets generation to 0 first, so line is 0 there.
void BxTarvikController::recordDiscovery(const IdentifyReply& r) {
  CardIdentity identity;
  identity.known = true;
  identity.inBootloader = r.bootloader;
  identity.address = r.address;
  identity.boardId = r.boardId;
  identity.firmware = r.firmware;
  identity.bootloaderVersion = r.word20;
  identity.line = r.generation;
  identity.serial = r.serial;
  firmware_.noteCardIdentity(identity);
}

// Sends one broadcast request per adapter and listens up to 150 ms for answers. The first card
// that qualifies ends the whole scan, so later adapters are not asked. out is written only when
// the result is true; false means no card was selected or the controller is stopping.
bool BxTarvikController::scanForController(IdentifyReply& out) {
  std::vector<AdapterAddress> adapters;
  listAdapters(adapters);
  // connectFallBack reads this after the scan, so a holder seen by an earlier scan must not
  // survive into this one.
  inUseExample_.clear();
  uint8_t request[kIdentifyRequestSize];
  buildIdentifyRequest(request);
  uint8_t buffer[kMaxDatagram];
  for (const AdapterAddress& adapter : adapters) {
    if (stopping) return false;
    if (adapter.address == "127.0.0.1") continue;
    UdpSocket probe;
    // Bound to the adapter's own address, with port 0 for a port the system picks. An adapter that
    // cannot open or send is skipped, and the others still get their turn.
    if (!probe.open(adapter.address, 0)) continue;
    probe.setBroadcast(true);
    if (!probe.sendTo(request, sizeof request, adapter.broadcast, CARD_PORT)) continue;
    const int64_t end = clock_.nowNs() + 150'000'000;
    for (;;) {
      if (stopping) return false;
      // Whole milliseconds: with 0.9 ms left this is 0 and the window closes.
      const int64_t left = (end - clock_.nowNs()) / 1'000'000;
      if (left <= 0) break;
      UdpPeer from;
      // Waits in slices of at most 50 ms so that stopping is noticed between them: with 150 ms
      // left it waits 50, with 30 left it waits 30.
      const int64_t slice = left < 50 ? left : 50;
      const int64_t sliceEnd = clock_.nowNs() + slice * 1'000'000;
      const int n = probe.recvFrom(buffer, sizeof buffer, static_cast<int>(slice), &from);
      if (n <= 0) {
        // A receive that returns early with nothing is padded to the end of its slice, so a
        // failing socket does not spin the loop and the window still runs out.
        if (clock_.nowNs() < sliceEnd) clock_.sleepUntilNs(sliceEnd);  // a clock that moves only when asked
        continue;
      }
      const IdentifyKind kind = classifyIdentifyReply(buffer, static_cast<size_t>(n));
      if (kind == IdentifyKind::NotIdentify) continue;
      const std::string sender = from.address != 0 ? from.address_text() : "";
      if (kind == IdentifyKind::Incomplete) {
        // Keyed by sender and length, so repeats of the same short reply stay silent while one of
        // another length is logged.
        const std::string key = sender + "#" + std::to_string(n);
        if (key != reported_.incompleteReply) {
          reported_.incompleteReply = key;
          log_.log(kLogInfo, 0,
                   "Ignored an incomplete discovery reply from " +
                       (sender.empty() ? "an unknown address" : sender) + " (" + std::to_string(n) +
                       " bytes).",
                   true);
        }
        continue;
      }
      IdentifyReply r = parseIdentifyReply(buffer, static_cast<size_t>(n), sender);
      if (r.fieldAddress != 0 && !sender.empty() && bx::platform::format_ipv4(r.fieldAddress) != sender) {
        const std::string field = bx::platform::format_ipv4(r.fieldAddress);
        // A set rather than a single last key: several cards with differing address fields,
        // answering in turn, are each noted once instead of replacing each other's key on every
        // scan.
        if (reported_.addressFieldNotes.insert(sender + "#" + field).second) {
          log_.log(kLogInfo, 0,
                   "Tarvik at " + sender + " gives " + field +
                       " as its address in its discovery reply — using " + sender,
                   true);
        }
      }
      // A card in its bootloader is never selected, and the scan goes on to look for a running
      // one. It is recorded for the firmware updater only if it fits the configured serial and
      // target address, where 0 and an empty text fit any card.
      if (r.bootloader) {
        if ((config_.serialNumber == 0 || config_.serialNumber == r.serial) &&
            (config_.targetIp.empty() || config_.targetIp == r.address)) {
          r.generation = 0;
          recordDiscovery(r);
        }
        // Shares lastFound with connectCheckCard, which uses address and serial. The "#boot"
        // ending makes the two differ, so the card is reported as found once it comes back running
        // its firmware.
        const std::string key = r.address + "#boot";
        if (key != reported_.lastFound) {
          reported_.lastFound = key;
          logError(linkcode::kCardInBootloader,
                   "Tarvik at " + r.address +
                       " is waiting in its BOOTLOADER for firmware — update it from Config > Driver Config > "
                       "Controller > Controller Firmware");
        }
        continue;
      }
      // Checked before the address, so when both a serial and a target address are configured the
      // card has to match both.
      if (config_.serialNumber != 0 && config_.serialNumber != r.serial) {
        const std::string key = r.address + "#" + std::to_string(r.serial);
        if (key != reported_.serialMismatch) {
          reported_.serialMismatch = key;
          char text[320];
          std::snprintf(
              text, sizeof text,
              "Tarvik at %s has serial %u (0x%X) — configured target is %u (0x%X); not connecting. Set "
              "Serial Number to 0 to take the first card found.",
              r.address.c_str(), r.serial, r.serial, config_.serialNumber, config_.serialNumber);
          logInfo(text);
        }
        continue;
      }
      // The choice goes from strict to free: the target address, then the serial, which was
      // already matched above, then the card whose lock this controller holds, then the first card
      // nobody holds.
      bool selected = false;
      if (!config_.targetIp.empty()) {
        selected = r.address == config_.targetIp;
      } else if (config_.serialNumber != 0) {
        selected = true;
      } else if (lock_.held() && r.address == lock_.key()) {
        selected = true;
      } else {
        std::string owner;
        // Only the free choice passes over a held card. One picked by address or serial goes on to
        // connectTakeLock, which names the owner. With several held cards, the last one seen
        // becomes the example.
        if (isControllerLocked(r.address, &owner)) {
          inUseExample_ = r.address + " (" + owner + ")";
        } else {
          selected = true;
        }
      }
      if (selected) {
        out = r;
        return true;
      }
    }
  }
  return false;
}

// One attempt's working record: the worker the download configures and the
// card the scan selected.
struct ConnectAttempt {
  StreamWorker& worker;
  IdentifyReply reply;
};

// Runs a whole attempt in one call, from the socket to Waiting or Online, so the worker thread is
// occupied for the scan and the download. Nothing carries over in attempt: the next call starts
// again at OpeningSocket.
void BxTarvikController::connectStep(StreamWorker& worker) {
  const int64_t now = clock_.nowNs();
  if (now < nextConnectAttempt_) return;
  // Set before the attempt and counted from its start: with a period of 2000 ms and an attempt of
  // 300 ms, the next one is due 1700 ms after this one ends.
  nextConnectAttempt_ = now + detectPeriodNs();
  ConnectAttempt attempt{worker, {}};
  ConnectionState state = ConnectionState::OpeningSocket;
  while (state != ConnectionState::Waiting && state != ConnectionState::Online)
    state = runConnectionState(state, attempt);
}

ConnectionState BxTarvikController::runConnectionState(ConnectionState state, ConnectAttempt& attempt) {
  switch (state) {
    case ConnectionState::OpeningSocket:
      return connectOpenSocket();
    case ConnectionState::FindingCard:
      return connectFindCard(attempt);
    case ConnectionState::CheckingCard:
      return connectCheckCard(attempt.reply);
    case ConnectionState::FallingBack:
      return connectFallBack();
    case ConnectionState::TakingLock:
      return connectTakeLock();
    case ConnectionState::Configuring:
      return connectConfigure(attempt.worker);
    // connectStep's loop ends on these two, so it does not pass them in; they would return
    // themselves.
    case ConnectionState::Waiting:
    case ConnectionState::Online:
      break;
  }
  return state;
}

int64_t BxTarvikController::detectPeriodNs() const {
  // Widened before multiplying: 2500 ms is 2,500,000,000 ns, more than a 32-bit int holds.
  return static_cast<int64_t>(config_.detectPeriodMs) * 1'000'000;
}

// One flag serves all waiting messages, so the first one logged silences the others until
// connectConfigure clears it on success.
void BxTarvikController::reportWaitingOnce(int code, const std::string& text) {
  if (reported_.waiting || stopping) return;
  logInfo(code, text);
  reported_.waiting = true;
}

ConnectionState BxTarvikController::connectOpenSocket() {
  // The socket stays open between attempts and is opened again only when something closed it.
  if (card_.socket().isOpen() || card_.socket().open(config_.adapterIp, config_.localPort))
    return ConnectionState::FindingCard;
  if (!reported_.waiting) {
    logError(linkcode::kSocketOpenFailed, "UDP socket open failed (adapter='" + config_.adapterIp +
                                              "', socket error " +
                                              std::to_string(card_.socket().lastError()) + ")");
    reported_.waiting = true;
  }
  return ConnectionState::Waiting;
}

ConnectionState BxTarvikController::connectFindCard(ConnectAttempt& attempt) {
  const bool found = config_.discovery && scanForController(attempt.reply);
  // Published even when no card was selected, because the scan may have recorded one that waits in
  // its bootloader.
  firmware_.publishOffer();
  return found ? ConnectionState::CheckingCard : ConnectionState::FallingBack;
}

void BxTarvikController::reportFoundCard(const IdentifyReply& reply) {
  const std::string name = boardById(reply.boardId) ? boardName(reply.boardId) : "UNSUPPORTED";
  char text[320];
  std::snprintf(text, sizeof text, "Tarvik found at %s (serial %u, %sfw %s, fpga %04X, hw 0x%04X — %s)",
                reply.address.c_str(), reply.serial, reply.generation == 1 ? "Brennix " : "",
                firmwareVersionText(reply.firmware).c_str(), reply.fpga, reply.boardId, name.c_str());
  logInfo(text);
  // Takes the board from the reply: connectCheckCard calls this before it updates boardId. A
  // firmware below the minimum is logged here but does not end the attempt.
  const uint16_t oldest = minimumFirmware(reply.boardId, reply.generation);
  if (reply.firmware != 0 && reply.firmware < oldest) {
    logError(linkcode::kFirmwareTooOld,
             "Tarvik firmware " + firmwareVersionText(reply.firmware) + " is older than " +
                 firmwareVersionText(oldest) +
                 ", the oldest this driver supports. Update the controller firmware.");
  }
  const uint16_t current = fpgaVersionForBoard(reply.boardId);
  // A zero on either side counts as unknown and gives no warning.
  if (reply.fpga != 0 && current != 0 && reply.fpga < current) {
    logWarn(linkcode::kFpgaTooOld,
            "Tarvik FPGA image " + hex4(reply.fpga) + " is older than " + hex4(current) +
                ", the current one for this board" +
                (reply.boardId == kBoardQ320 ? " (747E fixes Port 15 reading inverted)" : "") +
                ". Update it with FRWDeviceManager.");
  }
}

void BxTarvikController::publishCardIdentity(const IdentifyReply& reply) {
  BxIO* catalogue = io();
  if (catalogue == nullptr) return;
  // Uses the member boardId, so connectCheckCard has to store the new board before it calls this.
  const uint16_t oldest = minimumFirmware(boardId, reply.generation);
  bxAPI_io_diag_set(catalogue, bxdiag::kConnFirmware, firmwareVersionNumber(reply.firmware));
  bxAPI_io_diag_set_text(catalogue, bxdiag::kConnFirmwareText, firmwareVersionText(reply.firmware).c_str());
  bxAPI_io_diag_set(catalogue, bxdiag::kConnFirmwareMin, firmwareVersionNumber(oldest));
  bxAPI_io_diag_set_text(catalogue, bxdiag::kConnFirmwareMinText, firmwareVersionText(oldest).c_str());
  bxAPI_io_diag_set(catalogue, bxdiag::kConnFirmwareLine, reply.generation);
  bxAPI_io_diag_set(catalogue, bxdiag::kConnHwId, reply.boardId);
  bxAPI_io_diag_set(catalogue, bxdiag::kConnFpga, reply.fpga);
  bxAPI_io_diag_set(catalogue, bxdiag::kConnFpgaCurrent, fpgaVersionForBoard(reply.boardId));
  bxAPI_io_diag_set(catalogue, bxdiag::kConnSerial, reply.serial);
  bxAPI_io_diag_set_text(catalogue, bxdiag::kConnBoard, boardNameWithAlias(reply.boardId).c_str());
}

ConnectionState BxTarvikController::connectCheckCard(const IdentifyReply& reply) {
  firmwareNumber = reply.firmware;
  protocolGeneration = reply.generation;
  recordDiscovery(reply);
  firmware_.publishOffer();
  const std::string key = reply.address + "#" + std::to_string(reply.serial);
  // The key is new after handleOffline or connectAgain cleared it, so a returning card is reported
  // again, while failed attempts at the same card stay silent.
  if (key != reported_.lastFound) {
    reported_.lastFound = key;
    reportFoundCard(reply);
  }
  if (boardById(reply.boardId) == nullptr) {
    if (!reported_.unsupportedBoard) {
      reported_.unsupportedBoard = true;
      char text[320];
      std::snprintf(
          text, sizeof text,
          "The controller at %s is a board type (0x%04X) this version of Brennix does not support — not "
          "connecting. Update Brennix, or contact Ferrowyn.",
          reply.address.c_str(), reply.boardId);
      logError(linkcode::kUnsupportedBoard, text);
    }
    return ConnectionState::Waiting;
  }
  // A supported card rearms the report, so an unsupported one found later is logged again.
  reported_.unsupportedBoard = false;
  if (reply.boardId != boardId) {
    boardId = reply.boardId;
    // The I/O bindings were resolved for the previous board and have to be resolved again for this
    // one.
    bindingsResolved = false;
  }
  detectedBoardId.exchange(reply.boardId);
  // Overwrites deviceIp in the configuration copy. The lock is taken under this address, and a
  // later scan that finds nothing can fall back to it.
  setCardAddress(reply.address);
  publishCardIdentity(reply);
  return ConnectionState::TakingLock;
}

// Reached when discovery is off or selected no card. A configured target address or serial then
// only waits: going on to deviceIp could reach a card that does not match. Otherwise a known
// deviceIp is tried directly, without an IDENTIFY reply.
ConnectionState BxTarvikController::connectFallBack() {
  if (config_.discovery) {
    if (!config_.targetIp.empty()) {
      reportWaitingOnce(linkcode::kNoCardAtTarget, "No controller answering at " + config_.targetIp +
                                                       " — detecting every " + periodText() + " ms");
      return ConnectionState::Waiting;
    }
    if (config_.serialNumber != 0) {
      reportWaitingOnce(linkcode::kSerialNotFound,
                        "Tarvik serial " + std::to_string(config_.serialNumber) +
                            " not found — detecting every " + periodText() +
                            " ms (set Serial Number to 0 for the first controller found)");
      return ConnectionState::Waiting;
    }
    if (!inUseExample_.empty()) {
      // The "all#" prefix keeps this apart from connectTakeLock's address and owner key, which is
      // stored in the same field.
      const std::string key = "all#" + inUseExample_;
      if (key != reported_.inUse && !stopping) {
        reported_.inUse = key;
        logInfo(linkcode::kCardInUse, "Every controller found is in use by another program, e.g. " +
                                          inUseExample_ + ". Waiting for one to be free - detecting every " +
                                          periodText() + " ms.");
      }
      // Set even when the message was a repeat, so the general scanning text does not follow it.
      reported_.waiting = true;
      return ConnectionState::Waiting;
    }
  }
  if (config_.deviceIp.empty()) {
    reportWaitingOnce(linkcode::kScanning, "Scanning for Controller ...");
    return ConnectionState::Waiting;
  }
  // The peer is still empty on the first attempt at a configured address, because the constructor
  // only copies the configuration.
  if (card_.peer().address == 0) setCardAddress(config_.deviceIp);
  return ConnectionState::TakingLock;
}

ConnectionState BxTarvikController::connectTakeLock() {
  std::string owner;
  if (!lock_.acquire(config_.deviceIp, &owner)) {
    // A change of owner gives a new key and is logged; the same owner is not repeated every
    // period.
    const std::string key = config_.deviceIp + "#" + owner;
    if (key != reported_.inUse && !stopping) {
      reported_.inUse = key;
      logInfo(linkcode::kCardInUse, "The controller at " + config_.deviceIp + " is in use by " + owner +
                                        ". Waiting for it to be free - detecting every " + periodText() +
                                        " ms.");
    }
    reported_.waiting = true;
    return ConnectionState::Waiting;
  }
  // Once the lock is taken, a later hold is news again, even by the same owner.
  reported_.inUse.clear();
  return ConnectionState::Configuring;
}

ConnectionState BxTarvikController::connectConfigure(StreamWorker& worker) {
  // A failed download leaves the lock and the socket as they are here, and the next attempt starts
  // over from the first state.
  if (!configureOnConnect(worker)) {
    reportWaitingOnce(0, "Scanning for Controller ...");
    return ConnectionState::Waiting;
  }
  // Clears what kept repeats silent, so the next time offline can report its own causes.
  reported_.waiting = false;
  reported_.sessionKeyMismatch.clear();
  resetUnusedAnalogOutputs();
  homing.publishSetUp();
  // Set after the analog reset and the homing publication, so a thread that sees online finds both
  // done, and before the catalogue value and the signal that announce it.
  online.exchange(true);
  if (BxIO* catalogue = io()) bxAPI_io_diag_set(catalogue, bxdiag::kConnState, 1);
  setOnlineSignal(true);
  logInfo(linkcode::kOnline, "controller online — streaming enabled");
  recordScopeEvent(13, 0, nullptr);
  // Does nothing for a board without a ladder. If its thread cannot start, that is logged as a
  // warning and the controller stays online.
  startLadderBridge();
  return ConnectionState::Online;
}

void BxTarvikController::connectAgain() {
  // Zero makes connectStep's time test pass on its next call instead of waiting out the period.
  nextConnectAttempt_ = 0;
  reported_.lastFound.clear();
}

void BxTarvikController::handleOffline(const std::string& reason, bool quiet) {
  // The exchange lets only the first call through: a second fault while already offline neither
  // logs nor aborts anything again.
  if (!online.exchange(false)) return;
  recordScopeEvent(14, 0, reason.c_str());
  // Published before the message so whoever reacts to the message reads the offline state.
  if (BxIO* catalogue = io()) {
    for (const char* key : {bxdiag::kConnState, bxdiag::kSysArmed, bxdiag::kSysEstop, bxdiag::kIoDigIn0,
                            bxdiag::kIoDigIn1, bxdiag::kIoDigIn2})
      bxAPI_io_diag_set(catalogue, key, 0);
  }
  if (quiet) {
    logInfo("controller offline for the " + reason);
  } else {
    logError(linkcode::kOffline,
             "controller OFFLINE (" + reason + ") — detecting every " + periodText() + " ms");
  }
  // The offline message already says that detecting goes on, so the general waiting messages stay
  // silent until the next connection.
  reported_.waiting = true;
  reported_.lastFound.clear();
  if (planner_ != nullptr) {
    bxAPI_tp_abort(planner_);
    bx_tp_set_spindle_caps(planner_, 0);
  }
  armed.exchange(false);
  armPending_ = false;
  lateArmWatch_ = false;
  // Drops a request not yet taken, so an arm asked for before the loss does not take effect when
  // the card comes back.
  enableRequest.exchange(-1);
  setEnableSignal(false);
  setOnlineSignal(false);
  ioPoints_.clearCardValues();
  homing.abandon();
  probe.abandon("controller offline / fault");
  rigidTap.abandon("controller offline");
  threading.abandon("controller offline");
  thc.onControllerOffline();
  tuner.abandon(reason);
  scope_.onControllerOffline();
  if (ladder_) ladder_->stop();
  // Waits one full period from now before the first attempt to reconnect; connectAgain can cut
  // this short.
  nextConnectAttempt_ = clock_.nowNs() + detectPeriodNs();
}

}  // namespace bxtarvik
