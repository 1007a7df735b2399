#pragma once
// Whether the card's FIFO running dry at a moment says anything of the
// host's stream, or only that this card's worker or the host was held up (a
// busy computer): a report for the tests and runs that measure the stream.

#include <cstdint>
#include <vector>

#include "card_core.h"
#include "sim_card.h"

namespace bx::simcard {

// On a busy machine the stream thread can be kept from running for longer
// than the card's FIFO lasts, and the card then runs dry whatever the driver
// does. The host was held up before a moment of the card's time (ns since
// the card started) when no motion packet reached the card for more than
// held_up_ns within the 200 ms before it, by the arrival stamps of the card's
// journal; where the journal no longer reaches back that far, it was not.
// It was held up as well when its stream periods (period_ns apart), each a
// little late, lost held_up_ns or more against the card's clock within the
// second before.
// The card's own worker, held up, counts the same: where it ran a tick of
// the 1.5 s before the moment late by more than held_up_ns less a stream
// period, or by so much less the most a period came after its time (both
// eat one margin), the run left the pace the stream keeps, and its
// underruns say nothing of the stream.
bool held_up_before(const CardCore& card, const std::vector<LateTicks>& late, int64_t card_ns,
                    int64_t period_ns, int64_t held_up_ns);

}  // namespace bx::simcard
