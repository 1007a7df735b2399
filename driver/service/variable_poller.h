#pragma once
// Controller variables read by address with READ_VARIABLE: the check of an
// address, type and index against the card's RAM and flash window, one
// exchange on a socket of the caller, the one-shot read behind the export,
// and the poller thread that fills the rings of variable channels the card
// does not sample itself (one read in flight, at least 3 ms apart, most
// overdue first).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link/udp_socket.h"
#include "platform/clock.h"
#include "service/scope_shared.h"
#include "stream/period_timer.h"
#include "wire/variable_messages.h"

namespace bxtarvik {

// Variable types 1..9: name, size in bytes and READ_VARIABLE wire code
// ("" / 0 / 0 for any other type).
const char* variableTypeName(uint32_t type);
uint32_t variableTypeSize(uint32_t type);
uint8_t variableWireCode(uint32_t type);

// True when the card can be asked for the variable; else text says why.
bool checkVariableAccess(uint32_t address, uint32_t type, int32_t index, std::string* text);
std::string variableErrorText(int code);

// READ_VARIABLE for a variable of type 1..9 (wire/variable_messages.h decodes the answer).
void encodeReadVariable(uint8_t* out, uint32_t address, uint32_t type, int32_t index);

// One exchange on socket: code -3 when the request cannot be sent, -2 when
// no answer came within timeoutMs (on clock) or stop was raised first, the
// card's code above 0 when it refused.
bool exchangeReadVariable(UdpSocket& socket, const std::string& cardAddress, uint16_t port, uint32_t address,
                          uint32_t type, int32_t index, int timeoutMs, double* value, int* code,
                          bx::platform::Clock& clock, const std::atomic<bool>* stop = nullptr);

// The one-shot read of the export, on a fresh socket.
bool readControllerVariable(const std::string& cardAddress, uint16_t port, uint32_t address, uint32_t type,
                            int32_t index, double* value, std::string* text, int timeoutMs,
                            bx::platform::Clock& clock);

// Reads per second of a poll rate: 50 for 0 or less, at most 200.
int effectivePollRate(int32_t rate);

class VariablePoller {
 public:
  // Starts the thread (std::system_error when none can be created).
  explicit VariablePoller(std::shared_ptr<ScopeShared> shared);
  ~VariablePoller() { stop(); }
  VariablePoller(const VariablePoller&) = delete;
  VariablePoller& operator=(const VariablePoller&) = delete;

  // Sets the stop flag and joins; the thread's own call is refused.
  void stop();

 private:
  void run();
  // Waits ms on clock; a stop ends it at once.
  void nap(bx::platform::Clock& clock, int ms);

  std::shared_ptr<ScopeShared> shared_;
  // Paces the reads (poller thread); stop() ends its wait.
  PeriodTimer timer_;
  std::mutex napMutex_;
  std::condition_variable napWake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bxtarvik
