// The serial plasma unit's poll thread: presence and faults every poll, the
// ranges when it comes online, the arc-on time every 20th poll, and the
// setting asked for written register by register, each confirmed by the
// unit's echo.

#include "process/plasma_unit.h"

#include <cmath>

#include "process/modbus_ascii.h"
#include "process/thc_control.h"

namespace bxtarvik {
namespace {

constexpr int kFaultRegister = 8344;
constexpr int kArcTimeRegister = 8350;
constexpr int kModeRegister = 8339;
constexpr int kAmpsRegister = 8340;
constexpr int kPsiRegister = 8342;
constexpr int kReplyTimeoutMs = 300;
constexpr int kMissedPollsOffline = 5;
// The open period paces polls on a working line; the longer closed one paces attempts to open the
// port again.
constexpr int64_t kOpenPeriodNs = 500'000'000;
constexpr int64_t kClosedPeriodNs = 2'000'000'000;

// value x scale rounded as the unit expects; -1 when it is no 16-bit word.
int64_t scaledWord(double value, double scale) {
  // Adding 0.5 makes the cast round to nearest: 45.3 at scale 64 is 2899.2, then 2899.7, and
  // becomes 2899.
  const double w = value * scale + 0.5;
  if (!std::isfinite(w) || w < 0 || w >= 65536) return -1;
  return static_cast<int64_t>(w);
}

}  // namespace

std::string formatPlasmaFaultCode(int code) {
  // The middle part is padded to two digits, so 1023 becomes 1-02-3.
  const int middle = (code / 10) % 100;
  return std::to_string(code / 1000) + "-" + (middle < 10 && middle >= 0 ? "0" : "") +
         std::to_string(middle) + "-" + std::to_string(code % 10);
}

// For an unlisted code the empty result makes poll() report the number alone, without a colon and
// text.
std::string plasmaFaultText(int code) {
  switch (code) {
    case 110:
      return "Invalid cut mode setting";
    case 111:
      return "Current setting is out of range";
    case 112:
      return "Gas pressure setting is out of range";
    case 120:
      return "Low input gas pressure";
    case 130:
      return "AC input unstable";
    case 190:
      return "Power board hardware protection";
    case 200:
      return "Low gas pressure";
    case 210:
      return "Gas flow lost while cutting";
    case 220:
      return "No gas input";
    case 300:
      return "Torch consumables stuck";
    case 400:
      return "Over temperature";
    case 500:
      return "Retaining cap off";
    case 510:
      return "Start signal on at power-up";
    case 520:
      return "No torch connected to the power supply";
    case 600:
      return "AC input voltage error";
    case 610:
      return "Arc input unstable, shut down";
    case 980:
      return "Internal communication error";
    case 990:
      return "System hardware fault, service required";
    default:
      return "";
  }
}

// Takes ownership of the link but neither opens it nor starts the thread; the first poll opens the
// port.
PlasmaUnit::PlasmaUnit(std::unique_ptr<ISerialLink> link, int address, bx::platform::Clock& clock)
    : link_(std::move(link)), address_(address), clock_(clock) {}

// The thread is joined first because the last poll uses fields that belong to the poll thread and
// are not locked.
PlasmaUnit::~PlasmaUnit() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(wakeMutex_);
      // Set under the mutex so that the thread cannot miss it between testing its wait condition
      // and going to sleep.
      stop_ = true;
    }
    wakeCondition_.notify_all();
    thread_.join();
  }
  {
    // With no request pending, applyProcess() takes its release branch in the last poll.
    std::lock_guard lock(dataMutex_);
    pending_ = false;
  }
  // The last poll runs alone: it releases a setting still applied, however
  // many polls the unit missed before, so it never keeps a setting and its
  // front panel locked after the stop.
  if (link_ && link_->isOpen()) poll();
  if (link_) link_->close();
}

// Does nothing when the thread already runs or there is no link, so a repeated call is harmless.
void PlasmaUnit::startThread() {
  if (thread_.joinable() || !link_) return;
  {
    std::lock_guard lock(wakeMutex_);
    stop_ = false;
  }
  thread_ = std::thread([this] { threadMain(); });
}

void PlasmaUnit::wake() {
  {
    std::lock_guard lock(wakeMutex_);
    // The flag outlasts the notification: if the thread is busy polling, its next wait ends at
    // once.
    wake_ = true;
  }
  wakeCondition_.notify_all();
}

void PlasmaUnit::threadMain() {
  std::unique_lock lock(wakeMutex_);
  while (!stop_) {
    // The lock is dropped for the poll, so wake() and the destructor never wait behind serial
    // input or output to set their flags.
    lock.unlock();
    const int64_t due = pollOnce();
    lock.lock();
    clock_.waitUntilNs(wakeCondition_, lock, due, [this] { return stop_ || wake_; });
    // Cleared only after the wait, so a wake during the poll is kept. Requests are stored before
    // wake() is called, so the poll that follows sees them.
    wake_ = false;
  }
}

int64_t PlasmaUnit::pollOnce() {
  // The period counts from the end of the poll: the unit's replies come first.
  poll();
  return clock_.nowNs() + (link_ && link_->isOpen() ? kOpenPeriodNs : kClosedPeriodNs);
}

// Checks the request and leaves it for the poll thread to write. A refused request leaves an
// earlier one in force. A psi of 0 skips the pressure check and means automatic gas.
void PlasmaUnit::setProcess(double amps, double psi, int mode) {
  std::string refusal;
  {
    std::lock_guard lock(dataMutex_);
    const bool ampsKnown = maxAmps_ > 0;
    const bool psiKnown = maxPsi_ > 0;
    // A value whose word the unit cannot hold is refused even before the
    // ranges are known: cut to 16 bits it would set something else.
    if (scaledWord(amps, 64) < 0 || (ampsKnown && (amps < minAmps_ || amps > maxAmps_))) {
      // While the ranges are unknown, the text names 0 to 1023 A, the whole amps that fit a 16-bit
      // word at scale 64; for pressure, 511 PSI at scale 128.
      refusal = "Plasma unit: the program asks for " + formatFixed(amps, 1) + " A, and this unit allows " +
                formatFixed(ampsKnown ? minAmps_ : 0, 0) + " to " +
                formatFixed(ampsKnown ? maxAmps_ : 1023, 0) + " A. The setting was not changed.";
    } else if (psi != 0 && (scaledWord(psi, 128) < 0 || (psiKnown && (psi < minPsi_ || psi > maxPsi_)))) {
      refusal = "Plasma unit: the program asks for " + formatFixed(psi, 0) + " PSI, and this unit allows " +
                formatFixed(psiKnown ? minPsi_ : 0, 0) + " to " + formatFixed(psiKnown ? maxPsi_ : 511, 0) +
                " PSI. The setting was not changed.";
    } else {
      pending_ = true;
      requestedAmps_ = amps;
      requestedPsi_ = psi;
      requestedMode_ = mode;
    }
  }
  // Posted only after the block above has released dataMutex_, because postMessage() locks it
  // again and would deadlock.
  if (!refusal.empty()) {
    postMessage(true, std::move(refusal));
    return;
  }
  wake();
}

// Only withdraws the request; the next poll that gets an answer writes the zeros that release the
// unit.
void PlasmaUnit::cancelProcess() {
  {
    std::lock_guard lock(dataMutex_);
    pending_ = false;
  }
  wake();
}

PlasmaUnitSnapshot PlasmaUnit::snapshot() const {
  std::lock_guard lock(dataMutex_);
  PlasmaUnitSnapshot s;
  s.online = online_;
  s.remote = remote_;
  s.appliedAmps = appliedAmps_;
  s.appliedPsi = appliedPsi_;
  s.appliedMode = appliedMode_;
  s.minAmps = minAmps_;
  s.maxAmps = maxAmps_;
  s.minPsi = minPsi_;
  s.maxPsi = maxPsi_;
  s.faultCode = faultCode_;
  s.arcSeconds = arcSeconds_;
  return s;
}

std::vector<PlasmaUnitMessage> PlasmaUnit::takeMessages() {
  std::lock_guard lock(dataMutex_);
  std::vector<PlasmaUnitMessage> out;
  // The swap empties the queue under the lock, so each message is handed out once.
  out.swap(messages_);
  return out;
}

void PlasmaUnit::postMessage(bool error, std::string text) {
  std::lock_guard lock(dataMutex_);
  messages_.push_back(PlasmaUnitMessage{error, std::move(text)});
}

// The written values record what the unit last confirmed. Zeroing them makes applyProcess() send
// nonzero values again after the unit was lost.
void PlasmaUnit::clearWritten() {
  writtenAmps_ = 0;
  writtenPsi_ = 0;
  writtenMode_ = 0;
}

// Runs in a fixed order: open the port, read the fault register as proof of presence, read the
// ranges if the unit just came online, read the arc time when due, and finally write or release
// the setting. A failure in either of the first two steps ends the poll.
void PlasmaUnit::poll() {
  if (!link_) return;
  if (!link_->isOpen()) {
    std::string error;
    if (!link_->open(error)) {
      {
        std::lock_guard lock(dataMutex_);
        online_ = false;
      }
      clearWritten();
      // Reported once per run of failures; the flag is reset when the port opens.
      if (!openFailureReported_) {
        openFailureReported_ = true;
        postMessage(true, "Plasma unit: the serial port could not be opened: " + error + ".");
      }
      return;
    }
    openFailureReported_ = false;
  }
  std::vector<uint16_t> words;
  if (!readRegisters(kFaultRegister, 1, words)) {
    onNoAnswer();
    return;
  }
  missedPolls_ = 0;
  noAnswerReported_ = false;
  bool wasOnline;
  {
    std::lock_guard lock(dataMutex_);
    wasOnline = online_;
    online_ = true;
  }
  // Resetting the count makes the arc time due in this same poll, as 0 % 20 is 0.
  if (!wasOnline) {
    readRanges();
    pollCount_ = 0;
  }
  const int code = words[0];
  {
    std::lock_guard lock(dataMutex_);
    faultCode_ = code;
  }
  // Only a change is reported. As the stored code starts at 0, a unit without a fault causes no
  // "cleared" message at start.
  if (code != lastReportedFault_) {
    lastReportedFault_ = code;
    if (code != 0) {
      const std::string text = plasmaFaultText(code);
      postMessage(
          true, "Plasma unit fault " + formatPlasmaFaultCode(code) + (text.empty() ? "" : ": " + text) + ".");
    } else {
      postMessage(false, "Plasma unit fault cleared.");
    }
  }
  if (pollCount_ % 20 == 0 && readRegisters(kArcTimeRegister, 2, words)) {
    std::lock_guard lock(dataMutex_);
    // The low word comes first: words 10 and 1 give 65536 + 10 = 65546 seconds. If the read fails,
    // the old time stays until the next 20th poll.
    arcSeconds_ = words[1] * 65536.0 + words[0];
  }
  ++pollCount_;
  applyProcess();
}

void PlasmaUnit::onNoAnswer() {
  // The count stops at the limit. The unit stays online through four misses in a row and goes
  // offline on the fifth.
  if (missedPolls_ < kMissedPollsOffline) ++missedPolls_;
  if (missedPolls_ < kMissedPollsOffline) return;
  bool wasOnline;
  {
    std::lock_guard lock(dataMutex_);
    wasOnline = online_;
    online_ = false;
    faultCode_ = 0;
  }
  // remote_ is left as it is, so a release still owed is carried out once the unit answers again.
  clearWritten();
  // Forgetting the code lets a fault that is still present be reported again after the unit
  // returns.
  lastReportedFault_ = 0;
  if (noAnswerReported_) return;
  noAnswerReported_ = true;
  postMessage(true, wasOnline
                        ? "Plasma unit stopped answering. Check that it is switched on, and the serial cable."
                        : "Plasma unit does not answer. Check that it is switched on, the serial cable and "
                          "the COM port.");
}

void PlasmaUnit::readRanges() {
  // Starts from the ranges already held, so a register that fails to read keeps its earlier value.
  double values[4];
  {
    std::lock_guard lock(dataMutex_);
    values[0] = minAmps_;
    values[1] = maxAmps_;
    values[2] = minPsi_;
    values[3] = maxPsi_;
  }
  const int registers[4] = {8345, 8346, 8348, 8349};
  const double scales[4] = {64, 64, 128, 128};
  for (int i = 0; i < 4; ++i) {
    std::vector<uint16_t> words;
    // The inverse of scaledWord(): a word of 6720 at scale 64 is 105 A.
    if (readRegisters(registers[i], 1, words)) values[i] = words[0] / scales[i];
  }
  {
    std::lock_guard lock(dataMutex_);
    minAmps_ = values[0];
    maxAmps_ = values[1];
    minPsi_ = values[2];
    maxPsi_ = values[3];
  }
  postMessage(false, "Plasma unit connected: " + formatFixed(values[0], 0) + " to " +
                         formatFixed(values[1], 0) + " A, " + formatFixed(values[2], 0) + " to " +
                         formatFixed(values[3], 0) + " PSI.");
}

void PlasmaUnit::reportRefused(const char* what) {
  postMessage(true, std::string("Plasma unit refused the ") + what + " setting.");
}

// Brings the unit in line with the request: writes what differs while one is pending, or zeros the
// three registers when none is and the unit is still under remote control. The fields are copied
// first so that no lock is held during serial traffic.
void PlasmaUnit::applyProcess() {
  bool pending, remote;
  double amps, psi;
  int32_t mode;
  {
    std::lock_guard lock(dataMutex_);
    pending = pending_;
    remote = remote_;
    amps = requestedAmps_;
    psi = requestedPsi_;
    mode = requestedMode_;
  }
  // pending_ stays set after success, so later polls pass through here and write nothing until a
  // value differs from the written ones.
  if (pending) {
    struct Step {
      bool needed;
      int reg;
      int64_t value;
      const char* what;
    };
    // Until the unit is under remote control all three registers are written, even where a value
    // is 0 and equals the cleared record.
    const Step steps[3] = {
        {!remote || amps != writtenAmps_, kAmpsRegister, scaledWord(amps, 64), "current"},
        {!remote || mode != writtenMode_, kModeRegister, mode, "cut mode"},
        {!remote || psi != writtenPsi_, kPsiRegister, scaledWord(psi, 128), "gas pressure"}};
    for (const Step& step : steps) {
      if (!step.needed) continue;
      const WriteResult result = writeRegister(step.reg, static_cast<int>(step.value));
      if (result == WriteResult::Refused) reportRefused(step.what);
      if (result != WriteResult::Confirmed) return;  // the request stands: the next poll tries again
    }
    // Recorded only when each needed step was confirmed. After a partial failure the next poll
    // therefore repeats steps that had already gone through.
    writtenAmps_ = amps;
    writtenPsi_ = psi;
    writtenMode_ = mode;
    bool report;
    {
      std::lock_guard lock(dataMutex_);
      // Sending the same setting again after a lost connection changes none of these, so it posts
      // no message.
      report = !remote_ || appliedAmps_ != amps || appliedPsi_ != psi || appliedMode_ != mode;
      remote_ = true;
      appliedAmps_ = amps;
      appliedPsi_ = psi;
      appliedMode_ = mode;
    }
    if (report)
      postMessage(false, "Plasma unit set to " + formatFixed(amps, 1) + " A, " +
                             (psi > 0 ? formatFixed(psi, 0) + " PSI." : std::string("automatic gas.")));
    return;
  }
  if (!remote) return;
  // An unconfirmed write leaves remote_ set, so the next poll starts the release over.
  for (const int reg : {kAmpsRegister, kModeRegister, kPsiRegister})
    if (writeRegister(reg, 0) != WriteResult::Confirmed) return;
  clearWritten();
  std::lock_guard lock(dataMutex_);
  remote_ = false;
  appliedAmps_ = 0;
  appliedPsi_ = 0;
  appliedMode_ = 0;
}

// Returns true only for exactly count values from this unit's address; on failure words is left
// untouched, so callers keep what they had.
bool PlasmaUnit::readRegisters(int first, int count, std::vector<uint16_t>& words) {
  if (!link_->write(modbusReadInputRegistersRequest(address_, first, count))) return false;
  std::string line;
  if (!link_->readLine(line, kReplyTimeoutMs)) return false;
  ModbusAsciiReply reply;
  if (!parseModbusAsciiReply(line, reply) || reply.address != address_) return false;
  std::vector<uint16_t> values = reply.registerValues();
  if (static_cast<int>(values.size()) != count) return false;
  words = std::move(values);
  return true;
}

PlasmaUnit::WriteResult PlasmaUnit::writeRegister(int reg, int value) {
  const std::string request = modbusWriteSingleRegisterRequest(address_, reg, value);
  // The expected echo is register and value, high byte first: 2880 (45 A) to register 8340 gives
  // 20 94 0B 40.
  const std::vector<uint8_t> echo = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg),
                                     static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!link_->write(request)) continue;
    std::string line;
    if (!link_->readLine(line, kReplyTimeoutMs)) continue;
    ModbusAsciiReply reply;
    if (!parseModbusAsciiReply(line, reply) || reply.address != address_ || reply.function != 6) continue;
    // An exception is a definite answer, so it is not retried; a missing, damaged or foreign reply
    // uses up one of the three attempts.
    if (reply.exception) return WriteResult::Refused;
    // The echo is compared as bytes: a reply in lower case confirms too.
    if (reply.data == echo) return WriteResult::Confirmed;
  }
  return WriteResult::NotConfirmed;
}

}  // namespace bxtarvik
