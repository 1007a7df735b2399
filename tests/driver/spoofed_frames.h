#pragma once
// Datagrams a stranger on the network might send the host: a status that
// reports E-Stop, and a card text. The driver takes neither from anyone but
// its card, so a test sends them from another port and expects no effect.

#include <cstdint>
#include <cstring>
#include <vector>

#include "link/card_protocol.h"

namespace drivertest {

inline std::vector<uint8_t> spoofedEstopStatus() {
  std::vector<uint8_t> status(224, 0);
  bxtarvik::putU32(status.data(), bxtarvik::FRAME_MAGIC);
  bxtarvik::putU32(status.data() + 4, bxtarvik::msg::SYSTEM_STATUS);
  bxtarvik::putU32(status.data() + 8, 0x4000);
  return status;
}

// Logged as "controller: spoof" if it were taken.
inline std::vector<uint8_t> spoofedCardText() {
  std::vector<uint8_t> text(15, 0);
  bxtarvik::putU32(text.data(), bxtarvik::FRAME_MAGIC);
  bxtarvik::putU32(text.data() + 4, bxtarvik::msg::CARD_MESSAGE);
  std::memcpy(text.data() + 10, "spoof", 5);
  return text;
}

}  // namespace drivertest
