#pragma once
// A plasma power unit on a serial port (Modbus ASCII), on a poll thread of its
// own: it keeps the line open, polls the unit's fault register, reads the
// current and pressure ranges when the unit comes online and its arc-on time
// now and then, and writes the current, cut mode and gas pressure asked for.
// The stream worker never waits on it: it posts requests and collects a
// snapshot and the unit's messages once per period.
//
// Lock order: dataMutex_ and wakeMutex_ are leaves, never held together and
// never held during serial input or output.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "process/serial_link.h"

namespace bxtarvik {

struct PlasmaUnitMessage {
  bool error = false;
  std::string text;
};

struct PlasmaUnitSnapshot {
  bool online = false;
  bool remote = false;
  double appliedAmps = 0, appliedPsi = 0;
  int32_t appliedMode = 0;
  double minAmps = 0, maxAmps = 0, minPsi = 0, maxPsi = 0;
  int32_t faultCode = 0;
  double arcSeconds = 0;
};

// "%d-%02d-%d" of code / 1000, (code / 10) % 100 and code % 10 (111 is 0-11-1).
std::string formatPlasmaFaultCode(int code);
// The unit's text for a fault code; "" for a code it does not list.
std::string plasmaFaultText(int code);

class PlasmaUnit {
 public:
  // clock paces the polls; the link measures its reply waits itself.
  PlasmaUnit(std::unique_ptr<ISerialLink> link, int address, bx::platform::Clock& clock);
  // Stops the thread, releases an applied setting with one last poll and
  // closes the line.
  ~PlasmaUnit();
  PlasmaUnit(const PlasmaUnit&) = delete;
  PlasmaUnit& operator=(const PlasmaUnit&) = delete;

  void startThread();
  // One poll on the calling thread, as the poll thread runs it each period
  // (tests step it without the thread); returns the clock time the next one
  // is due, a period after this one ended.
  int64_t pollOnce();
  // Stream worker: ask for a setting (refused with a message when out of
  // range) or release it.
  void setProcess(double amps, double psi, int mode);
  void cancelProcess();
  PlasmaUnitSnapshot snapshot() const;
  std::vector<PlasmaUnitMessage> takeMessages();

 private:
  void threadMain();
  void poll();
  void applyProcess();
  void readRanges();
  void onNoAnswer();
  bool readRegisters(int first, int count, std::vector<uint16_t>& words);
  enum class WriteResult { Confirmed, NotConfirmed, Refused };
  // NotConfirmed after three tries without the unit's echo.
  WriteResult writeRegister(int reg, int value);
  void reportRefused(const char* what);
  void postMessage(bool error, std::string text);
  void clearWritten();
  void wake();

  std::unique_ptr<ISerialLink> link_;
  const int address_;
  bx::platform::Clock& clock_;

  mutable std::mutex dataMutex_;  // guards the fields up to messages_
  bool online_ = false;
  bool remote_ = false;
  double appliedAmps_ = 0, appliedPsi_ = 0;
  int32_t appliedMode_ = 0;
  double minAmps_ = 0, maxAmps_ = 0, minPsi_ = 0, maxPsi_ = 0;
  int32_t faultCode_ = 0;
  double arcSeconds_ = 0;
  bool pending_ = false;
  double requestedAmps_ = 0, requestedPsi_ = 0;
  int32_t requestedMode_ = 0;
  std::vector<PlasmaUnitMessage> messages_;

  // Poll thread only (and the destructor once the thread has ended).
  double writtenAmps_ = 0, writtenPsi_ = 0;
  int32_t writtenMode_ = 0;
  int32_t missedPolls_ = 0;
  int32_t pollCount_ = 0;
  bool openFailureReported_ = false;
  bool noAnswerReported_ = false;
  int32_t lastReportedFault_ = 0;

  std::thread thread_;
  std::mutex wakeMutex_;  // guards stop_ and wake_
  std::condition_variable wakeCondition_;
  bool stop_ = false;
  bool wake_ = false;
};

}  // namespace bxtarvik
