#pragma once
// A plasma power unit on the master side of a pseudo-terminal pair, speaking
// Modbus ASCII with a codec of its own (it shares nothing with the driver):
// input registers 8344 fault, 8345/8346 current range x 64, 8348/8349
// pressure range x 128, 8350/8351 arc-on seconds; function 6 on 8339 (0-2),
// 8340 and 8342 (0 or within the range) echoes the request; out of range gives
// exception 03, an unknown register 02, an unknown function 01. Knobs make it
// misbehave the ways a real line does. Every frame is logged with its time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_pair.h"

namespace bxtest {

struct PlasmaUnitKnobs {
  bool silent = false;
  int delayMs = 0;            // each answer this late
  bool wrongAddress = false;  // answers under address + 1
  bool badLrc = false;
  bool lowerCase = false;
  std::string ending = "\r\n";  // "\r\r\n" or "\n" too
  bool bytePerMs = false;
  bool garbageFirst = false;  // noise before the ':'
  bool dropWriteReplies = false;
  int skipAnswers = 0;  // the next this many answers are not sent
};

struct UnitFrame {
  double ms;  // since the unit started
  bool fromHost;
  std::string text;
};

class PtyPlasmaUnit {
 public:
  explicit PtyPlasmaUnit(int address = 1);
  ~PtyPlasmaUnit();
  bool ok() const { return pty_.ok(); }
  const std::string& path() const { return pty_.slavePath(); }
  // The line as it was made, for a host that opens it again.
  void restoreLine() { pty_.restoreSettings(); }

  void knobs(const std::function<void(PlasmaUnitKnobs&)>& change);
  void setRanges(double minAmps, double maxAmps, double minPsi, double maxPsi);
  void setFault(int code);
  void setArcSeconds(uint32_t seconds);
  // The registers the host set (function 6 accepted), in order.
  std::vector<std::pair<int, int>> writes() const;
  // The same from the from-th on, a write repeated at once (its echo was late
  // on a busy machine, so the host tried again) counted once.
  std::vector<std::pair<int, int>> writesSince(size_t from) const;
  int requestsOf(int function) const;
  std::vector<UnitFrame> frames() const;

 private:
  void run();
  void handle(const std::string& line);
  void answer(std::vector<uint8_t> bytes);
  void log(bool fromHost, const std::string& text);

  PtyPair pty_;
  const int address_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;  // guards everything below
  PlasmaUnitKnobs knobs_;
  std::map<int, uint16_t> input_;
  std::vector<std::pair<int, int>> writes_;
  std::map<int, int> requests_;
  std::vector<UnitFrame> frames_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bxtest
