/*
 * Decides what happens to each datagram by running it past the rules in order and adding up their
 * effects. Each random draw is a hash of seed, direction, rule position and datagram number, with
 * no generator state to carry along. Changing the order of the rules therefore changes the
 * outcome.
 */
#include "link_faults.h"

#include "wire.h"

namespace bx::simcard {
namespace {

uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

constexpr size_t kDroppedNumbersKept = 4096;

}  // namespace

double LinkFaults::uniform(uint64_t seed, uint64_t direction, uint64_t rule, uint64_t counter) {
  const uint64_t h = mix(mix(mix(seed) ^ (direction << 32) ^ rule) ^ counter);
  // The top 53 bits fill a double exactly and the result stays below 1, so probability 1 always
  // acts and 0 never does.
  return static_cast<double>(h >> 11) * 0x1.0p-53;
}

LinkDecision LinkFaults::decide(Direction direction, uint16_t id, int sequence) {
  const int dir = static_cast<int>(direction);
  // Counts datagrams that match no rule too, which keeps the numbering tied to the traffic.
  const uint64_t n = counters_.seen[dir]++;
  LinkDecision decision;
  for (size_t i = 0; i < rules_.size(); ++i) {
    LinkRule& r = rules_[i];
    if (r.direction != direction || r.remaining == 0) continue;
    if (r.id >= 0 && r.id != id) continue;
    if (r.sequence >= 0 && r.sequence != sequence) continue;
    // Each rule owns two draws: rule 3 uses 6 for whether it acts and 7 for the length of a
    // reorder.
    if (uniform(seed_, static_cast<uint64_t>(dir), 2 * i, n) >= r.probability) continue;
    if (r.remaining > 0) --r.remaining;
    switch (r.kind) {
      case LinkRule::Kind::kLoss:
        decision.drop = true;
        break;
      case LinkRule::Kind::kDuplicate:
        decision.copies = 2;
        break;
      case LinkRule::Kind::kDelay:
        decision.delay_ns += static_cast<int64_t>(r.delay_ms) * 1'000'000;
        break;
      case LinkRule::Kind::kHoldUntilNext:
        if (direction == Direction::kToCard && decision.hold_rule < 0)
          decision.hold_rule = static_cast<int>(i);
        break;
      case LinkRule::Kind::kReorder:
        decision.delay_ns += static_cast<int64_t>(uniform(seed_, static_cast<uint64_t>(dir), 2 * i + 1, n) *
                                                  static_cast<double>(r.delay_ms) * 1e6);
        break;
    }
  }
  // Loss overrides the other effects, though rules after it have still used up their remaining
  // count.
  if (decision.drop) {
    ++counters_.dropped[dir];
    if (dropped_numbers_[dir].size() < kDroppedNumbersKept) dropped_numbers_[dir].push_back(n);
    return decision;
  }
  if (decision.copies > 1) ++counters_.duplicated[dir];
  if (decision.delay_ns > 0 || decision.hold_rule >= 0) ++counters_.delayed[dir];
  return decision;
}

int motion_sequence_of(const uint8_t* data, size_t size) {
  if (size < 12 || get_u32(data) != kFrameMagic) return -1;
  const uint32_t id = get_u32(data + 4) & 0xFFFF;
  size_t vectors_at = 0;
  if (id == msg::kMotionPacket) {
    vectors_at = 84;
  } else if (id == msg::kMotionPacketV0) {
    vectors_at = 164;
  } else {
    return -1;
  }
  if (size < vectors_at + 16) return -1;
  const uint32_t word = get_u32(data + vectors_at + 8);
  if ((word & 0xFFFF) == 0) return -1;  // no vectors: not sequenced
  // The low half is the vector count, the high half the sequence: 0x00070003 gives 7.
  return static_cast<int>(word >> 16);
}

}  // namespace bx::simcard
