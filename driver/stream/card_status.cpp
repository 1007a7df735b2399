/*
 * Turns the card's fault bits and text messages into wording and codes for the log. Fault bits are
 * looked up in one fixed table, while a message is decoded, trimmed and made printable before
 * cardMessageLine gives it a prefix and a code.
 */
#include "stream/card_status.h"

#include <cstdlib>
#include <cstring>

#include "link/text_util.h"

namespace bxtarvik {

// The order is a ranking, not the bit order: the first cause that matches supplies the code.
const std::array<FaultCause, 13>& faultCauses() {
  static const std::array<FaultCause, 13> causes = {{
      {0x4000, "E-Stop", 29001},
      {0x8000, "key-lock active", 29004},
      {0x00400000, "FERR", 29005},
      {0x00800000, "link timeout (controller lost the host stream)", 29006},
      {0x02000000, "motion FIFO overflow", 29007},
      {0x10000000, "position-stream sequence error (lost/out-of-order packet)", 29008},
      {0x40000000, "motion sequence error", 29009},
      {0x01000000, "encoder index error", 29010},
      {0x04000000, "probing error", 29011},
      {0x20000000, "DAC watchdog", 29012},
      {0x08000000, "EtherCAT error", 29013},
      {0x00100000, "extended error", 29014},
      {0x80000000, "misc firmware error", 29015},
  }};
  return causes;
}

// For 0x00804000 the text is "E-Stop + link timeout (controller lost the host stream)" and the
// code 29001. Bits without a table entry add nothing.
std::string faultCauseText(uint32_t bits, int* code) {
  std::string text;
  for (const FaultCause& cause : faultCauses()) {
    if ((bits & cause.bit) == 0) continue;
    if (text.empty()) {
      if (code) *code = cause.code;
    } else {
      text += " + ";
    }
    text += cause.text;
  }
  return text;
}

std::string cardMessageText(const uint8_t* datagram, size_t length) {
  CardMessage message;
  if (!decodeCardMessage(datagram, length, message)) return {};
  return cardMessageText(message);
}

std::string cardMessageText(const CardMessage& message) {
  std::string text(message.text);
  // Trimmed before printable(), which would otherwise turn the line end into '?'.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0'))
    text.pop_back();
  return printable(text);
}

std::string cardMessageLine(const std::string& text, int* code) {
  static const std::string pause = "####Tarvik milisec since last posStream:";
  if (code) *code = 0;
  if (text.empty()) return {};
  if (text.compare(0, pause.size(), pause) == 0) {
    if (code) *code = 27006;
    // strtol skips leading blanks and stops at the first non-digit, so " 37" after the prefix
    // gives 37; without digits it gives 0.
    const long ms = std::strtol(text.c_str() + pause.size(), nullptr, 10);
    return "controller: the PC sent no motion for " + std::to_string(ms) +
           " ms (normally every 10 ms); harmless unless the machine hesitated here";
  }
  return "controller: " + text;
}

}  // namespace bxtarvik
