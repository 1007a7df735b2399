#pragma once
// The request/reply layer with the card and the session it opens: every
// request that waits for its answer drains the socket, sends, then waits for
// a datagram of the request's base id from the card (1 answer, -1 refusal, 0
// time-out). Worker thread only (and the stop sequence after the worker).

#include <cstdint>
#include <string>

#include "link/card_info.h"

namespace bxtarvik {

class BxTarvikController;

class CardSession {
 public:
  static constexpr uint32_t kHostWord = 0x60025A10;        // current session form
  static constexpr uint32_t kLegacyHostWord = 0x40025A10;  // older firmware and other hosts

  explicit CardSession(BxTarvikController& controller);

  uint32_t sessionId() const { return sessionId_; }
  int32_t lastError() const { return lastError_; }
  void clearLastError() { lastError_ = 0; }
  const std::string& preSessionAddress() const { return preSessionAddress_; }

  // Waits up to timeoutMs for the answer to requestId (base ids compared).
  // 1 reply, -1 refusal (code stored), 0 deadline. A receive error sleeps out
  // the time left rather than spinning.
  int waitReply(uint32_t requestId, int timeoutMs, uint8_t* buffer, int32_t* code, int32_t* length);

  // Drain, send, clear the buffer, wait. 2 when the send failed (nothing
  // awaited), else waitReply's result.
  int request(const uint8_t* data, size_t length, uint32_t id, int timeoutMs, uint8_t* reply, int32_t* code,
              int32_t* replyLength);

  // Opens the session; the record is valid when the card reported motors.
  CardInfo setSessionId(uint32_t periodMs, int timeoutMs, int tries, bool quiet);

 private:
  BxTarvikController& controller_;
  uint32_t sessionId_;
  int32_t lastError_ = 0;
  std::string preSessionAddress_;
};

}  // namespace bxtarvik
