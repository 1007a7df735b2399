#pragma once
// An outbox that drops what the card sends: for tests that drive a card core
// by hand and read its state instead of its datagrams.

#include "card_core.h"

namespace bx::simcard {

class NoOutbox : public Outbox {
 public:
  void send(const platform::UdpPeer&, const uint8_t*, size_t) override {}
};

}  // namespace bx::simcard
