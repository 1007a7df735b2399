/*
 * Simulates a plasma unit that answers Modbus ASCII requests on a thread of its own. The thread
 * cuts what the pseudo-terminal receives into lines, decodes each one, builds a reply from the
 * register map and sends it, bent as the knobs demand. The test meanwhile changes registers and
 * knobs and reads the logs through the public methods. Both sides share this state under one mutex
 * that is not recursive, so log and answer, which lock it themselves, must be called without it
 * held.
 */
#include "support/pty_plasma_unit.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace bxtest {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// The request's bytes (LRC checked and dropped); empty when it is no frame.
std::vector<uint8_t> decode(const std::string& line) {
  std::string s = line;
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  std::vector<uint8_t> bytes;
  // A colon plus pairs of digits has an odd length, and address, function and LRC make at least 7
  // characters.
  if (s.size() < 7 || s[0] != ':' || s.size() % 2 == 0) return {};
  uint8_t sum = 0;
  for (size_t i = 1; i < s.size(); i += 2) {
    const int hi = hex(s[i]), lo = hex(s[i + 1]);
    if (hi < 0 || lo < 0) return {};
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    sum = static_cast<uint8_t>(sum + bytes.back());
  }
  // The LRC is the two's complement of the other bytes' sum, so with it included the sum wraps to
  // zero. In :01042098000241 the first six bytes add up to BF hex, and BF + 41 = 100 hex, which is
  // 0 in eight bits.
  if (sum != 0) return {};
  bytes.pop_back();
  return bytes;
}

}  // namespace

PtyPlasmaUnit::PtyPlasmaUnit(int address) : address_(address) {
  setRanges(20, 40, 60, 120);
  // Started last, so the thread finds the default ranges in place; without a terminal there is no
  // thread, and the destructor's joinable test covers that.
  if (pty_.ok()) thread_ = std::thread([this] { run(); });
}

PtyPlasmaUnit::~PtyPlasmaUnit() {
  stop_ = true;
  // Joined before the members go, since run uses them. An idle thread sees stop_ within about 10
  // ms, the wait in receive.
  if (thread_.joinable()) thread_.join();
}

void PtyPlasmaUnit::knobs(const std::function<void(PlasmaUnitKnobs&)>& change) {
  std::lock_guard lock(mutex_);
  change(knobs_);
}

void PtyPlasmaUnit::setRanges(double minAmps, double maxAmps, double minPsi, double maxPsi) {
  std::lock_guard lock(mutex_);
  // The registers hold fixed-point numbers: the constructor's 20 to 40 A become 1280 to 2560, and
  // its 60 to 120 psi become 7680 to 15360.
  input_[8345] = static_cast<uint16_t>(minAmps * 64);
  input_[8346] = static_cast<uint16_t>(maxAmps * 64);
  input_[8348] = static_cast<uint16_t>(minPsi * 128);
  input_[8349] = static_cast<uint16_t>(maxPsi * 128);
}

void PtyPlasmaUnit::setFault(int code) {
  std::lock_guard lock(mutex_);
  input_[8344] = static_cast<uint16_t>(code);
}

void PtyPlasmaUnit::setArcSeconds(uint32_t seconds) {
  std::lock_guard lock(mutex_);
  // Low word first: 70000 seconds are stored as 4464 in 8350 and 1 in 8351.
  input_[8350] = static_cast<uint16_t>(seconds & 0xFFFF);
  input_[8351] = static_cast<uint16_t>(seconds >> 16);
}

std::vector<std::pair<int, int>> PtyPlasmaUnit::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<std::pair<int, int>> PtyPlasmaUnit::writesSince(size_t from) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<int, int>> out;
  // Clamping from makes a start past the end give an empty list. Only neighbours are merged, so
  // the same write made again after a different one is kept.
  for (size_t i = std::min(from, writes_.size()); i < writes_.size(); ++i)
    if (out.empty() || out.back() != writes_[i]) out.push_back(writes_[i]);
  return out;
}

int PtyPlasmaUnit::requestsOf(int function) const {
  std::lock_guard lock(mutex_);
  const auto it = requests_.find(function);
  return it == requests_.end() ? 0 : it->second;
}

std::vector<UnitFrame> PtyPlasmaUnit::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

void PtyPlasmaUnit::log(bool fromHost, const std::string& text) {
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  std::lock_guard lock(mutex_);
  frames_.push_back(UnitFrame{ms, fromHost, text});
}

void PtyPlasmaUnit::run() {
  std::string buffer;
  while (!stop_) {
    // A line may arrive in pieces; what follows the last line feed stays in the buffer for the
    // next round.
    buffer += pty_.receive(10);
    size_t feed;
    while ((feed = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, feed + 1);
      buffer.erase(0, feed + 1);
      log(true, line);
      handle(line);
    }
  }
}

void PtyPlasmaUnit::handle(const std::string& line) {
  const std::vector<uint8_t> req = decode(line);
  // A broken frame or one for another address gets no answer and is not counted in requests_,
  // though run has already logged it.
  if (req.size() < 2 || req[0] != address_) return;
  const int function = req[1];
  std::vector<uint8_t> reply{static_cast<uint8_t>(address_), static_cast<uint8_t>(function)};
  auto exception = [&](uint8_t code) {
    // Drops whatever the reply holds beyond address and function, including registers already
    // added, and sets the function's top bit: 4 becomes 84 hex.
    reply[1] = static_cast<uint8_t>(function | 0x80);
    reply.resize(2);
    reply.push_back(code);
  };
  {
    std::lock_guard lock(mutex_);
    ++requests_[function];
  }
  if (function == 4 && req.size() == 6) {
    const int first = req[2] << 8 | req[3];
    const int count = req[4] << 8 | req[5];
    std::lock_guard lock(mutex_);
    reply.push_back(static_cast<uint8_t>(count * 2));
    for (int r = first; r < first + count; ++r) {
      const auto it = input_.find(r);
      // Fault and arc seconds read as 0 until a test sets them; any other register missing from
      // the map refuses the whole read.
      if (it == input_.end() && r != 8344 && r != 8350 && r != 8351) {
        exception(2);
        break;
      }
      const uint16_t v = it == input_.end() ? 0 : it->second;
      reply.push_back(static_cast<uint8_t>(v >> 8));
      reply.push_back(static_cast<uint8_t>(v));
    }
  } else if (function == 6 && req.size() == 6) {
    const int reg = req[2] << 8 | req[3];
    const int value = req[4] << 8 | req[5];
    std::lock_guard lock(mutex_);
    bool ok = true;
    if (reg == 8339) {
      ok = value <= 2;
    } else if (reg == 8340 || reg == 8342) {
      // A setpoint is compared in the scaled units of its range registers, so with the default
      // ranges 8340 takes 0 or 1280 to 2560.
      const int lo = input_[reg == 8340 ? 8345 : 8348], hi = input_[reg == 8340 ? 8346 : 8349];
      ok = value == 0 || (value >= lo && value <= hi);
    } else {
      exception(2);
      ok = true;
    }
    // An exception has made the reply three bytes long, so an unknown register is neither recorded
    // nor echoed.
    if (reply.size() == 2) {
      if (!ok) {
        exception(3);
      } else {
        writes_.emplace_back(reg, value);
        reply.insert(reply.end(), req.begin() + 2, req.end());
      }
    }
    // Comes after the write is recorded: the setting takes effect and only its reply is lost.
    if (knobs_.dropWriteReplies) return;
  } else {
    // Also reached by function 4 or 6 when the request is not six bytes long.
    exception(1);
  }
  answer(std::move(reply));
}

void PtyPlasmaUnit::answer(std::vector<uint8_t> bytes) {
  PlasmaUnitKnobs k;
  {
    std::lock_guard lock(mutex_);
    // A copy, so the delays below run without the lock. It keeps skipAnswers as it was before the
    // decrement: a value of 2 drops this answer and the next. Answers held back by silent use up
    // the count too.
    k = knobs_;
    if (knobs_.skipAnswers > 0) --knobs_.skipAnswers;
  }
  if (k.silent || k.skipAnswers > 0) return;
  // Changed before the sum is taken, so the frame keeps a matching LRC and only its address is
  // wrong.
  if (k.wrongAddress) bytes[0] = static_cast<uint8_t>(bytes[0] + 1);
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  // For the reply 01 84 02 the sum is 87 hex and the LRC 79; badLrc makes it 7A.
  bytes.push_back(static_cast<uint8_t>(-sum + (k.badLrc ? 1 : 0)));
  static const char* upper = "0123456789ABCDEF";
  static const char* lower = "0123456789abcdef";
  const char* digits = k.lowerCase ? lower : upper;
  std::string text = k.garbageFirst ? "\x7f#!" : "";
  text += ':';
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  text += k.ending;
  if (k.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(k.delayMs));
  // Logged after the delay, so the time is that of the first byte; skipped answers do not appear
  // in the log.
  log(false, text);
  if (!k.bytePerMs) {
    pty_.send(text);
    return;
  }
  // Paced against the start, not byte to byte: on a busy machine each short
  // sleep overruns and the sum would outlast the reader's time-out.
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < text.size(); ++i) {
    pty_.send(std::string(1, text[i]));
    std::this_thread::sleep_until(start + std::chrono::milliseconds(i + 1));
  }
}

}  // namespace bxtest
