/*
 * Polls the controller's ladder over UDP from one worker thread and mirrors it into the planner's
 * points and diagnostics. Each answered poll is published, new ladder requests become planner
 * commands or aux points, and, unless the motion stream carries the registers, bits and words are
 * exchanged with the card. Local register changes go out before the card's values are read back,
 * and nothing is written until a first full read has succeeded. The poll state has no lock of its
 * own: it belongs to the worker while that runs, and to start and stop otherwise.
 */
#include "service/ladder_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bx_diag_keys.h"
#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "platform/clock.h"

namespace bxtarvik {
namespace {

// Applies separately to each status reply, register read and write acknowledgement.
constexpr int64_t kReplyWaitNs = 250'000'000;
// The longest single wait in receive, and so roughly how late a stop is noticed there.
constexpr int64_t kSliceMs = 10;
constexpr int kNoLadderPeriodMs = 5000;

const char* const kOfflineText = "the controller is offline";

// Plain == is false for two NaNs, which would make an untouched NaN word look like a local change.
bool sameWord(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// "Ladder/CB%d" and "Ladder/CW%d" resolved in the planner's catalogue; false
// when any is missing.
bool findRegisterPoints(BxIO* io, void** bits, void** words) {
  char path[32];
  for (int j = 0; j < ladder::kBits; ++j) {
    std::snprintf(path, sizeof path, "Ladder/CB%d", j);
    bits[j] = bxAPI_io_find_point_path(io, path, nullptr);
    if (bits[j] == nullptr) return false;
  }
  for (int k = 0; k < ladder::kWords; ++k) {
    std::snprintf(path, sizeof path, "Ladder/CW%d", k);
    words[k] = bxAPI_io_find_point_path(io, path, nullptr);
    if (words[k] == nullptr) return false;
  }
  return true;
}

std::string hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

class UdpLadderChannel final : public LadderChannel {
 public:
  bool open() override { return socket_.open("", 0); }
  void close() override { socket_.close(); }
  void drain() override { socket_.drain(); }
  bool sendTo(const uint8_t* data, size_t size, const bx::platform::UdpPeer& to) override {
    return socket_.send_to(data, size, to);
  }
  int receive(uint8_t* buffer, size_t size, int timeoutMs, bx::platform::UdpPeer* from) override {
    return socket_.recv_from(buffer, size, timeoutMs, from);
  }

 private:
  bx::platform::UdpSocket socket_;
};

}  // namespace

LadderSettings ladderSettingsFor(const bx::platform::UdpPeer& card, const DriverConfig& config,
                                 uint8_t protocolGeneration, uint16_t firmwareNumber) {
  LadderSettings settings;
  settings.cardAddress = card.address_text();
  settings.cardPort = card.port;
  settings.pollMs = config.ladderPollMs;
  // When set, takeStatus leaves the registers alone and the bridge handles only status and
  // requests.
  settings.streamExchange = ladderRegistersInStream(protocolGeneration, firmwareNumber);
  settings.mdi = config.ladderMdi;
  return settings;
}

std::unique_ptr<LadderChannel> makeLadderUdpChannel() { return std::make_unique<UdpLadderChannel>(); }

LadderBridge::LadderBridge(BxTP* planner, MessageFn message, bx::platform::Clock& clock,
                           ChannelFactory channels)
    : planner_(planner), message_(std::move(message)), clock_(clock), channels_(std::move(channels)) {}

LadderBridge::~LadderBridge() { stop(); }

void LadderBridge::start(const LadderSettings& settings) {
  // The old worker has to be gone first: assigning to a joinable std::thread terminates the
  // process, and configure resets fields the worker uses.
  if (thread_.joinable()) stop();
  configure(settings);
  thread_ = std::thread([this] { run(); });
}

void LadderBridge::configure(const LadderSettings& settings) {
  settings_ = settings;
  uint32_t address = 0;
  // An address that does not parse gives a default peer rather than leaving the one from the
  // previous start.
  card_ = bx::platform::parse_ipv4(settings_.cardAddress, &address)
              ? bx::platform::UdpPeer{address, settings_.cardPort}
              : bx::platform::UdpPeer{};
  stop_.store(false, std::memory_order_release);
  requestCounterKnown_ = false;
  // Makes the first status after a start count as a change. auxCount_ is not reset here, so it
  // goes on counting across restarts.
  lastState_ = -1;
  lastRunning_ = false;
  registersRead_ = false;
  noLadder_ = false;
  misses_ = 0;
  haveScanSample_ = false;
}

void LadderBridge::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(stopMutex_);
    // Set under stopMutex_ so that it cannot change between the worker's check and its going to
    // sleep. The notification could otherwise be missed, and the join would last for the rest of
    // the period.
    stop_.store(true, std::memory_order_release);
  }
  stopWake_.notify_all();
  thread_.join();
  // Published after the join, so that a last status from the worker cannot overwrite it.
  publishOffline(kOfflineText);
}

void LadderBridge::message(int level, const std::string& text) {
  if (message_) message_(level, text);
}

void LadderBridge::setPoint(const char* path, double value) {
  // Without a planner, or without a point of that name, the value is dropped.
  BxIO* io = planner_ ? bxAPI_tp_io(planner_) : nullptr;
  if (void* point = io ? bxAPI_io_find_point_path(io, path, nullptr) : nullptr) bxAPI_io_write(point, value);
}

// The deadline is absolute, so datagrams from other senders are dropped without prolonging the
// wait. length is set only for kDatagram.
LadderBridge::Wait LadderBridge::receive(Socket& socket, uint8_t* buffer, size_t size, int64_t deadlineNs,
                                         int* length) {
  for (;;) {
    if (stopRequested()) return Wait::kStopped;
    const int64_t left = deadlineNs - clock_.nowNs();
    if (left <= 0) return Wait::kTimedOut;
    // Rounded up to whole milliseconds: 0.4 ms left gives a wait of 1 ms, where rounding down
    // would give 0 and a busy loop.
    const int slice = static_cast<int>(std::min<int64_t>(kSliceMs, (left + 999'999) / 1'000'000));
    bx::platform::UdpPeer from;
    const int n = socket.receive(buffer, size, slice, &from);
    // Only the card's own address and port answer for it.
    if (n > 0 && from == card_) {
      *length = n;
      return Wait::kDatagram;
    }
  }
}

void LadderBridge::run() {
  std::unique_ptr<LadderChannel> socket = channels_ ? channels_() : makeLadderUdpChannel();
  // The thread ends here without a socket but stays joinable, so stop still joins it.
  if (!socket || !socket->open()) {
    publishOffline("could not open a socket for the ladder status");
    return;
  }
  while (!stopRequested()) {
    const int64_t due = runPeriod(*socket);
    std::unique_lock lock(stopMutex_);
    clock_.waitUntilNs(stopWake_, lock, due, [this] { return stopRequested(); });
  }
  socket->close();
}

int64_t LadderBridge::runPeriod(LadderChannel& socket) {
  // The period in force when the poll goes out: after a refusal the polls
  // slow down from the next one but one.
  const int periodMs = noLadder_ ? kNoLadderPeriodMs : settings_.pollMs;
  // The period counts from the arrival of the answer: with pollMs at 50 and an answer after 20 ms,
  // the next poll is due at 70 ms. Register traffic after the answer uses up part of that period
  // instead of adding to it.
  return pollOnce(socket) + static_cast<int64_t>(periodMs) * 1'000'000;
}

int64_t LadderBridge::pollOnce(Socket& socket) {
  // Throws away answers that came too late for an earlier request, so they are not taken for the
  // answer to this one.
  socket.drain();
  uint8_t request[kLadderStatusRequestBytes];
  encodeLadderStatusRequest(request);
  // The result is not checked: a poll that was not sent runs into the time-out below and counts as
  // a miss.
  socket.sendTo(request, sizeof request, card_);
  const int64_t deadline = clock_.nowNs() + kReplyWaitNs;
  uint8_t buffer[1036];
  for (;;) {
    int n = 0;
    const Wait w = receive(socket, buffer, sizeof buffer, deadline, &n);
    if (w == Wait::kStopped) return clock_.nowNs();
    if (w == Wait::kTimedOut) break;
    const size_t length = static_cast<size_t>(n);
    uint32_t refusal = 0;
    if (decodeLadderStatusRefusal(buffer, length, refusal)) {
      const int64_t end = clock_.nowNs();
      misses_ = 0;
      // Logged on the first refusal only. noLadder_ stays set through later time-outs, until a
      // status decodes again.
      if (!noLadder_) {
        message(0,
                "ladder: this controller's firmware has no ladder (error " + std::to_string(refusal) + ")");
      }
      noLadder_ = true;
      publishOffline("this controller's firmware has no ladder");
      return end;
    }
    LadderStatus status;
    // Other datagrams from the card are skipped, still against the same deadline.
    if (!decodeLadderStatus(buffer, length, status)) continue;
    const int64_t end = clock_.nowNs();
    misses_ = 0;
    noLadder_ = false;
    takeStatus(socket, status);
    return end;
  }
  const int64_t end = clock_.nowNs();
  // The equality makes this fire once per silence: with pollMs at 50, the third miss comes about
  // 850 ms after the first unanswered poll went out. Misses do not count while noLadder_ is set,
  // so the text about the missing ladder stays.
  if (!noLadder_ && ++misses_ == 3) publishOffline("no answer from the controller");
  return end;
}

void LadderBridge::takeStatus(Socket& socket, const LadderStatus& status) {
  double rate = 0.0;
  const int64_t now = clock_.nowNs();
  if (status.running) {
    // A rate needs two samples: 500 scans in 0.25 s give 2000 Hz, and the first status after a
    // stop gives 0. The time check also keeps the divisor above zero.
    if (haveScanSample_ && now > sampleNs_)
      rate = static_cast<double>(status.scanCounter - sampleCounter_) /
             (static_cast<double>(now - sampleNs_) * 1e-9);
    haveScanSample_ = true;
    sampleCounter_ = status.scanCounter;
    sampleNs_ = now;
  } else {
    // Forgets the sample, so that the time the ladder stood still is not averaged into the next
    // rate.
    haveScanSample_ = false;
  }
  publishStatus(status, rate);
  handleRequests(status);
  if (status.ready && !settings_.streamExchange) {
    syncRegisters(socket);
  } else {
    // The next sync then starts with a read alone, so values left in the points are not written to
    // a ladder that was away meanwhile.
    registersRead_ = false;
  }
}

void LadderBridge::publishStatus(const LadderStatus& s, double rate) {
  BxIO* io = planner_ ? bxAPI_tp_io(planner_) : nullptr;
  // Leaves before the last-state fields change, so without the planner's points no transition is
  // logged or used up.
  if (io == nullptr) return;
  const auto state = static_cast<int32_t>(s.running ? LadderState::Running : LadderState::Stopped);
  bxAPI_io_diag_set(io, bxdiag::kLadderState, state);
  bxAPI_io_diag_set(io, bxdiag::kLadderRunning, s.running ? 1 : 0);
  bxAPI_io_diag_set(io, bxdiag::kLadderScanHz, rate);
  bxAPI_io_diag_set(io, bxdiag::kLadderLastScanUs, s.lastScanUs);
  bxAPI_io_diag_set(io, bxdiag::kLadderMaxScanUs, s.maxScanUs);
  bxAPI_io_diag_set(io, bxdiag::kLadderStopReason, s.stopReason);
  bxAPI_io_diag_set(io, bxdiag::kLadderCrashEpc, s.crashAddress);
  bxAPI_io_diag_set(io, bxdiag::kLadderMotors, s.motors);
  bxAPI_io_diag_set(io, bxdiag::kLadderContention, s.contention);
  const char* text = !s.running ? ladderStopReasonText(s.stopReason) : s.ready ? "running" : "starting";
  bxAPI_io_diag_set_text(io, bxdiag::kLadderStateText, text);
  setPoint("Ladder/Running", s.running ? 1 : 0);
  setPoint("Ladder/ScanHz", rate);
  setPoint("Ladder/ScanUs", s.lastScanUs);
  setPoint("Ladder/MaxScanUs", s.maxScanUs);

  if (state != lastState_ || s.stopReason != lastStopReason_) {
    if (s.running && !lastRunning_) {
      message(0, "ladder: running");
    } else if (!s.running && (lastRunning_ || lastState_ == -1)) {
      if (s.stopReason == 3) {
        message(1, "The ladder in the controller crashed and stopped (at " + hex8(s.crashAddress) +
                       "). Download it again, or check it in the ladder editor.");
      } else if (lastRunning_) {
        message(0, std::string("ladder: ") + ladderStopReasonText(s.stopReason));
      }
    }
  }
  lastState_ = state;
  lastStopReason_ = s.stopReason;
  lastRunning_ = s.running;
}

void LadderBridge::publishOffline(const char* text) {
  BxIO* io = planner_ ? bxAPI_tp_io(planner_) : nullptr;
  if (io != nullptr) {
    bxAPI_io_diag_set(io, bxdiag::kLadderState, static_cast<int32_t>(LadderState::Offline));
    bxAPI_io_diag_set(io, bxdiag::kLadderRunning, 0);
    bxAPI_io_diag_set(io, bxdiag::kLadderScanHz, 0);
    bxAPI_io_diag_set_text(io, bxdiag::kLadderStateText, text);
    setPoint("Ladder/Running", 0);
    setPoint("Ladder/ScanHz", 0);
  }
  lastState_ = static_cast<int32_t>(LadderState::Offline);
  // Lets the next running status log "ladder: running" again after the gap.
  lastRunning_ = false;
  registersRead_ = false;
}

void LadderBridge::handleRequests(const LadderStatus& s) {
  const uint32_t w = s.requestCounter;
  if (!requestCounterKnown_) {
    // Requests the ladder wrote before this start are not ours to run.
    requestCounterKnown_ = true;
    lastRequestCounter_ = w;
    return;
  }
  if (w == lastRequestCounter_) return;
  // A counter below the last one means that the ladder began counting anew, so all w requests are
  // fresh: after 100, a 3 stands for requests 0, 1 and 2.
  const uint32_t fresh = w > lastRequestCounter_ ? w - lastRequestCounter_ : w;
  // The card keeps only the latest kRequestSlots requests; older ones have been overwritten in
  // their slots.
  const uint32_t handled = std::min<uint32_t>(fresh, ladder::kRequestSlots);
  lastRequestCounter_ = w;
  if (fresh > ladder::kRequestSlots) {
    message(1, "The ladder sent " + std::to_string(fresh) +
                   " CNC requests faster than Brennix reads them; the oldest " +
                   std::to_string(fresh - ladder::kRequestSlots) + " were lost.");
  }
  // Oldest first, up to but not including w: going from 10 to 13 handles 10, 11 and 12, each found
  // in the slot of its number modulo kRequestSlots.
  for (uint32_t number = w - handled; number != w; ++number) {
    const size_t slot = number % ladder::kRequestSlots;
    const LadderRequest r = decodeLadderRequest(s.requestType[slot], s.requestArgument[slot], settings_.mdi);
    if (r.hostCommand != 0) {
      message(0, "ladder: " + r.name + " request");
      if (planner_ != nullptr)
        bxAPI_tp_post_host_cmd(planner_, r.hostCommand,
                               r.commandText.empty() ? nullptr : r.commandText.c_str());
    } else if (r.auxIndex < 0) {
      message(1, "The ladder's " + r.name + " request was refused: " + r.refusal + ".");
    } else {
      message(0, "ladder: " + r.name + " request");
      // The count lets a reader tell two equal aux requests in a row apart. It is written after
      // the index, so whoever sees it change finds the index already in place.
      ++auxCount_;
      setPoint("Ladder/AuxRequest", r.auxIndex);
      setPoint("Ladder/AuxCount", auxCount_);
    }
  }
}

void LadderBridge::syncRegisters(Socket& socket) {
  BxIO* io = planner_ ? bxAPI_tp_io(planner_) : nullptr;
  if (io == nullptr) return;
  void* bits[ladder::kBits];
  void* words[ladder::kWords];
  if (!findRegisterPoints(io, bits, words)) return;
  // Until a first full read, known card values are missing and the card's registers win. Later the
  // write pass records what each point held, and the read uses that record to spot changes made in
  // between.
  if (registersRead_ && !writeLocalChanges(socket, bits, words)) return;
  readRegisters(socket, bits, words);
}

bool LadderBridge::writeLocalChanges(Socket& socket, void* const* bits, void* const* words) {
  uint8_t request[kLadderWriteDoubleRequestBytes];
  for (int j = 0; j < ladder::kBits; ++j) {
    // Checked for each register, because a single unanswered write can take the whole reply wait
    // and a stop would otherwise sit through all of them.
    if (stopRequested()) return false;
    const bool local = bxAPI_io_read(bits[j]) != 0.0;  // NaN counts as set
    const bool card = ((cardBits_ >> j) & 1u) != 0;
    seenBits_ = local ? seenBits_ | 1u << j : seenBits_ & ~(1u << j);
    if (local == card) continue;
    encodeLadderWrite(request, ladder::kAreaBits, static_cast<uint32_t>(j), 0, local ? 1 : 0);
    // Flipping is enough, since local and card differ here. Without an acknowledgement the card's
    // bit is taken as unchanged.
    if (sendAndAck(socket, request, kLadderWriteRequestBytes, ladder::WRITE)) cardBits_ ^= 1u << j;
  }
  for (int k = 0; k < ladder::kWords; ++k) {
    if (stopRequested()) return false;
    const double value = bxAPI_io_read(words[k]);
    double& known = wordValues_[static_cast<size_t>(k)];
    seenWords_[static_cast<size_t>(k)] = value;
    if (value == known) continue;
    if (wordType_ == ladder::kWordTypeDouble) {
      encodeLadderWriteDouble(request, static_cast<uint32_t>(k), value);
      if (sendAndAck(socket, request, kLadderWriteDoubleRequestBytes, ladder::WRITE_DOUBLE)) known = value;
      continue;
    }
    // An integer word has no NaN: the next read puts the card's value back.
    if (std::isnan(value)) continue;
    const int32_t word = ladderIntegerWord(value);
    encodeLadderWrite(request, ladder::kAreaWords, static_cast<uint32_t>(k), ladder::kWordTypeInteger,
                      static_cast<uint32_t>(word));
    if (sendAndAck(socket, request, kLadderWriteRequestBytes, ladder::WRITE)) {
      known = word;
      // The converted integer replaces the point's value, which would otherwise keep differing
      // from known and be sent again each period. If the point changed during the exchange, the
      // newer value is kept for the next pass.
      if (sameWord(bxAPI_io_read(words[k]), value)) {
        bxAPI_io_write(words[k], word);
        seenWords_[static_cast<size_t>(k)] = word;
      }
    }
  }
  return !stopRequested();
}

bool LadderBridge::readRegisters(Socket& socket, void* const* bits, void* const* words) {
  uint8_t bitBytes[512];
  uint32_t type = 0;
  if (ladderRead(socket, ladder::kAreaBits, 0, 4, bitBytes, sizeof bitBytes, &type) < 4) return false;
  const uint32_t cardBits = ladderBitsOfRead(bitBytes);
  for (int j = 0; j < ladder::kBits; ++j) {
    const bool seen = ((seenBits_ >> j) & 1u) != 0;
    // The point changed after the write pass looked at it, so the card's older value must not
    // overwrite it. cardBits_ still takes the card's bit, and the next pass sees the difference
    // and sends it.
    if (registersRead_ && (bxAPI_io_read(bits[j]) != 0.0) != seen) continue;
    bxAPI_io_write(bits[j], ((cardBits >> j) & 1u) != 0 ? 1.0 : 0.0);
  }
  cardBits_ = cardBits;

  uint8_t wordBytes[400];
  uint32_t wordType = 0;
  int got =
      ladderRead(socket, ladder::kAreaWords, 0, sizeof wordBytes, wordBytes, sizeof wordBytes, &wordType);
  if (got <= 0) return false;
  // The size of a word is known only from the reply. If 300 of 400 needed bytes came, the second
  // read asks for 100 more from offset 300. The total has to fit in wordBytes.
  const int needed = static_cast<int>(ladderWordBytes(wordType)) * ladder::kWords;
  if (got < needed) {
    uint32_t restType = 0;
    const int more =
        ladderRead(socket, ladder::kAreaWords, static_cast<uint32_t>(got),
                   static_cast<uint32_t>(needed - got), wordBytes + got, sizeof wordBytes - got, &restType);
    if (more > 0) got += more;
    if (got < needed) return false;
  }
  for (int k = 0; k < ladder::kWords; ++k) {
    const double value = ladderWordOfRead(wordBytes, wordType, k);
    // Stored even when the point is skipped below, so that the next write pass finds the local
    // value different and sends it.
    wordValues_[static_cast<size_t>(k)] = value;
    if (registersRead_ && !sameWord(bxAPI_io_read(words[k]), seenWords_[static_cast<size_t>(k)])) continue;
    bxAPI_io_write(words[k], value);
  }
  wordType_ = wordType;
  // Set only once both areas have arrived. If the words fail on a first read, the next sync reads
  // again without writing.
  registersRead_ = true;
  return true;
}

// Returns the number of bytes copied, or -1 on a stop, a failed send, a time-out or a refused
// read. It may be less than count, so callers compare.
int LadderBridge::ladderRead(Socket& socket, uint32_t area, uint32_t offset, uint32_t count, uint8_t* buffer,
                             size_t capacity, uint32_t* wordType) {
  if (stopRequested()) return -1;
  socket.drain();
  uint8_t request[kLadderReadRequestBytes];
  encodeLadderRead(request, area, offset, count);
  if (!socket.sendTo(request, sizeof request, card_)) return -1;
  const int64_t deadline = clock_.nowNs() + kReplyWaitNs;
  uint8_t reply[608];
  for (;;) {
    int n = 0;
    if (receive(socket, reply, sizeof reply, deadline, &n) != Wait::kDatagram) return -1;
    // Area and offset are passed so that the answer can be matched to this request. The copy below
    // has no check of its own and relies on the verdict to keep the count within capacity.
    const LadderReadReply r = classifyLadderReadReply(reply, static_cast<size_t>(n), area, offset, capacity);
    if (r.verdict == LadderReadVerdict::kSkip) continue;
    if (r.verdict == LadderReadVerdict::kFailed) return -1;
    std::memcpy(buffer, reply + kLadderReadDataOffset, static_cast<size_t>(r.count));
    *wordType = r.wordType;
    return r.count;
  }
}

bool LadderBridge::sendAndAck(Socket& socket, const uint8_t* request, size_t length, uint32_t id) {
  // Drained first, so that a late acknowledgement of an earlier write with the same id does not
  // confirm this one.
  socket.drain();
  if (!socket.sendTo(request, length, card_)) return false;
  return waitLadderAck(socket, id);
}

bool LadderBridge::waitLadderAck(Socket& socket, uint32_t id) {
  const int64_t deadline = clock_.nowNs() + kReplyWaitNs;
  uint8_t reply[64];
  for (;;) {
    int n = 0;
    if (receive(socket, reply, sizeof reply, deadline, &n) != Wait::kDatagram) return false;
    const LadderReadVerdict verdict = classifyLadderWriteAck(reply, static_cast<size_t>(n), id);
    // Unrelated datagrams are passed over until the deadline; any verdict other than kData then
    // counts as a failed write, and the caller keeps its old record of the card's value.
    if (verdict == LadderReadVerdict::kSkip) continue;
    return verdict == LadderReadVerdict::kData;
  }
}

}  // namespace bxtarvik
