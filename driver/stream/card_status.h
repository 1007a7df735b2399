#pragma once
// What the card's status messages mean to the operator: the table of fault
// causes the card latches in its status word and the card's text messages as
// log lines. The messages themselves are decoded in wire/status_messages.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/status_messages.h"

namespace bxtarvik {

struct FaultCause {
  uint32_t bit;
  const char* text;
  int code;
};
// The 13 causes in their order.
const std::array<FaultCause, 13>& faultCauses();
// Texts of the causes set in bits, in table order, joined by " + ";
// code (may be null) gets the first one's code (untouched when none).
std::string faultCauseText(uint32_t bits, int* code = nullptr);

// A CARD_MESSAGE's text with trailing CR, LF and NUL removed and control
// characters written as '?'; "" when the datagram holds none.
std::string cardMessageText(const uint8_t* datagram, size_t length);
std::string cardMessageText(const CardMessage& message);
// The log line for a card text and its code (27006 for the card's report of a
// pause in the host's stream, else 0); "" for an empty text.
std::string cardMessageLine(const std::string& text, int* code);

}  // namespace bxtarvik
