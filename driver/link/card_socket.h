#pragma once
// The host's socket to the card: sends go to the card's address and port, and
// only datagrams from there are taken in.

#include <cstddef>
#include <cstdint>

#include "link/card_link.h"
#include "link/udp_socket.h"
#include "platform/clock.h"

namespace bxtarvik {

class CardSocket final : public CardLink {
 public:
  explicit CardSocket(bx::platform::Clock& clock) : clock_(clock) {}

  UdpSocket& socket() { return socket_; }
  const UdpSocket& socket() const { return socket_; }
  const UdpPeer& peer() const { return peer_; }
  void setPeer(const UdpPeer& peer) { peer_ = peer; }

  bool sendToCard(const uint8_t* data, size_t size) override { return socket_.sendTo(data, size, peer_); }
  // Datagrams from any other sender are read and dropped within the same
  // wait. Length, 0 on time-out, -1 on a receive error.
  int receiveFromCard(uint8_t* buffer, size_t size, int timeoutMs) override;

 private:
  bx::platform::Clock& clock_;
  UdpSocket socket_;
  UdpPeer peer_;
};

}  // namespace bxtarvik
