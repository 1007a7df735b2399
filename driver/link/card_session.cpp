#include "link/card_session.h"

#include <cmath>
#include <random>

#include "link/card_protocol.h"
#include "link/controller.h"
#include "platform/clock.h"

namespace bxtarvik {
namespace {

uint32_t drawSessionId() {
  std::random_device device;
  return device() | 1u;  // odd, never 0
}

}  // namespace

CardSession::CardSession(BxTarvikController& controller)
    : controller_(controller), sessionId_(drawSessionId()) {}

int CardSession::waitReply(uint32_t requestId, int timeoutMs, uint8_t* buffer, int32_t* code,
                           int32_t* length) {
  const int64_t deadline = bx::platform::monotonic_ns() + static_cast<int64_t>(timeoutMs) * 1'000'000;
  for (;;) {
    const int64_t remaining = (deadline - bx::platform::monotonic_ns()) / 1'000'000;
    if (remaining <= 0) return 0;
    const int n = controller_.receiveFromCard(buffer, kMaxDatagram, static_cast<int>(remaining));
    if (n == 0) return 0;
    if (n < 0) {
      // A closed or failing socket: no answer can come before the deadline.
      bx::platform::sleep_until_ns(deadline);
      return 0;
    }
    FrameHeader header;
    if (!FrameHeader::read(buffer, static_cast<size_t>(n), header) || header.base() != baseId(requestId))
      continue;
    if (length) *length = n;
    if (header.refused()) {
      if (code) *code = static_cast<int32_t>(n >= 12 ? getU32(buffer + 8) : 0);
      return -1;
    }
    return 1;
  }
}

int CardSession::request(const uint8_t* data, size_t length, uint32_t id, int timeoutMs, uint8_t* reply,
                         int32_t* code, int32_t* replyLength) {
  UdpSocket& socket = controller_.socket;
  socket.drain();
  if (!socket.sendTo(data, length, controller_.cardPeer())) return 2;
  std::memset(reply, 0, kMaxDatagram);
  return waitReply(id, timeoutMs, reply, code, replyLength);
}

CardInfo CardSession::setSessionId(uint32_t periodMs, int timeoutMs, int tries, bool quiet) {
  CardInfo info;
  const std::string& address = controller_.config().deviceIp;
  uint32_t hostWord =
      !preSessionAddress_.empty() && preSessionAddress_ == address ? kLegacyHostWord : kHostWord;
  uint8_t reply[kMaxDatagram];
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (controller_.stopping) return info;
    uint8_t request[32] = {};
    putHeader(request, msg::SET_SESSION_ID);
    putU32(request + 8, sessionId_);
    putU32(request + 12, periodMs);
    putU32(request + 16, hostWord);
    int32_t code = 0;
    const int result =
        this->request(request, sizeof request, msg::SET_SESSION_ID, timeoutMs, reply, &code, nullptr);
    if (result == 2) {
      controller_.logError(21001, "SET_SESSION_ID send failed (socket error " +
                                      std::to_string(controller_.socket.lastError()) + ")");
      continue;
    }
    if (result == -1) {
      if (code == 512 && hostWord == kHostWord) {
        preSessionAddress_ = address;
        controller_.logWarn(
            21014,
            "This controller's firmware predates Brennix sessions - connecting in the legacy host "
            "mode (it then drops the drives 5-10 s after the link is lost, not 2 s; a firmware "
            "update fixes that).");
        hostWord = kLegacyHostWord;
        ++tries;  // one more try in the older form
        continue;
      }
      controller_.logError(code, formatControllerError("SET_SESSION_ID rejected by controller", code));
      return info;
    }
    if (result == 0) continue;

    const uint32_t key = getU32(reply + 8);
    if (!controller_.isAcceptedSessionKey(key)) {
      controller_.reportSessionKeyMismatch(key);
      return info;
    }
    info.motorCount = getI32(reply + 12);
    info.encoderCount = getI32(reply + 16);
    info.adcCount = getI32(reply + 20);
    info.dacCount = getI32(reply + 24);
    info.stepgenCount = getI32(reply + 28);
    info.countA = getI32(reply + 32);
    info.countB = getI32(reply + 36);
    const float tick = getF32(reply + 108);
    if (std::isfinite(tick) && tick >= 0.001f) info.tickUs = tick;
    const uint32_t firmware = getU32(reply + 48);
    if (getU32(reply + 52) == 1 && firmware >= 0x1000 && firmware <= 0xFFFF) {
      controller_.firmwareNumber = static_cast<uint16_t>(firmware);
      controller_.protocolGeneration = 1;
    }
    info.valid = info.motorCount > 0;
    if (info.valid) {
      controller_.logInfo("session established: " + std::to_string(info.motorCount) + " motors, " +
                          std::to_string(info.encoderCount) + " encoders");
    }
    return info;
  }
  if (!quiet) controller_.logError(21002, "no response to SET_SESSION_ID (controller offline?)");
  return info;
}

}  // namespace bxtarvik
