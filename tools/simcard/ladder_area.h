#pragma once
// The ladder engine of the boards that carry one (0x5A50, 0x5C55, 0x5E70):
// what tests call to drive it. The area itself registers with the others.

#include <cstddef>
#include <cstdint>

#include "card_core.h"

namespace bx::simcard {

// The board carries a ladder engine and the test has not made it refuse.
bool card_has_ladder(const CardCore& card);
// The registers travel in the motion stream (generation 1, firmware above
// 4099) instead of through reads and writes.
bool card_exchanges_in_stream(const CardCore& card);

// The ladder writes one request for the host (type, argument) into its ring.
void ladder_post_request(CardCore& card, uint32_t type, uint32_t argument);
// The ladder crashes at address and stops (stop reason 3).
void ladder_crash(CardCore& card, uint32_t address);
// Register 0-31 a bit (0 or 1), 32-81 a word, as the card holds it.
double ladder_register(const CardCore& card, int index);
// The ladder program writes a register itself.
void ladder_set_register(CardCore& card, int index, double value);

// A LADDER_EXCHANGE block of a motion packet the card took in.
void apply_ladder_exchange(CardCore& card, const uint8_t* block, size_t size);

}  // namespace bx::simcard
