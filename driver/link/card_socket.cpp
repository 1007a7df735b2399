#include "link/card_socket.h"

namespace bxtarvik {

int CardSocket::receiveFromCard(uint8_t* buffer, size_t size, int timeoutMs) {
  const int64_t deadline = clock_.nowNs() + static_cast<int64_t>(timeoutMs) * 1'000'000;
  for (;;) {
    int64_t remaining = (deadline - clock_.nowNs()) / 1'000'000;
    if (remaining < 0) remaining = 0;
    UdpPeer from;
    const int n = socket_.recvFrom(buffer, size, static_cast<int>(remaining), &from);
    if (n == 0) {
      // The socket's wait is the time that passed: a clock that only moves
      // when asked to is moved to the deadline (the real one is past it).
      if (clock_.nowNs() < deadline) clock_.sleepUntilNs(deadline);
      return 0;
    }
    if (n < 0) return n;
    // Only the card's own address and port count; anything else is dropped
    // unread and is no sign of life.
    if (from != peer_ || peer_.address == 0) continue;
    return n;
  }
}

}  // namespace bxtarvik
