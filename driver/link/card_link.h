#pragma once
// The card on the wire as the parts that talk to it see it: the cycles, the
// process parts and the services send and read through this, not through
// the controller's socket, so a test can stand a recording double in for
// the card.

#include <cstddef>
#include <cstdint>

namespace bxtarvik {

class CardLink {
 public:
  virtual ~CardLink() = default;
  // One datagram to the card; false when the socket would not take it.
  virtual bool sendToCard(const uint8_t* data, size_t size) = 0;
  // One datagram that sets a motor moving (a card-run cycle's start, a test
  // move): an owner with a host holds it back once the host's disable has
  // come in. False when it did not go.
  virtual bool sendMotionToCard(const uint8_t* data, size_t size) { return sendToCard(data, size); }
  // One datagram from the card within timeoutMs; datagrams from any other
  // sender are dropped. Length, 0 on time-out, -1 on a receive error.
  virtual int receiveFromCard(uint8_t* buffer, size_t size, int timeoutMs) = 0;
};

}  // namespace bxtarvik
