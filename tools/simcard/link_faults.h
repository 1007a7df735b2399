#pragma once
// Injected network trouble between host and card: loss, reordering (a random
// hold of up to N ms), a fixed delay and duplication, per direction, for every
// datagram or only those of one message id or one motion-packet sequence; and,
// towards the card, a hold that lasts until the host sends the next datagram
// the rule aims at, so what the card sees follows the host's order, not time.
// Decisions come from a counter-based hash of (seed, direction, rule,
// datagram number), so a rerun with the same seed and the same traffic drops
// the same datagrams.

#include <cstdint>
#include <string>
#include <vector>

namespace bx::simcard {

enum class Direction { kToCard = 0, kFromCard = 1 };

struct LinkRule {
  // kHoldUntilNext (towards the card only): each datagram it aims at goes in
  // when the host sends the next one, just before that one is held in turn;
  // the last goes in when the rules are cleared.
  enum class Kind { kLoss, kReorder, kDelay, kDuplicate, kHoldUntilNext };
  Kind kind = Kind::kLoss;
  Direction direction = Direction::kToCard;
  double probability = 1.0;  // 0..1
  int delay_ms = 0;          // the delay, or the longest hold of a reorder
  int id = -1;               // only this message id (low 16 bits); -1 every id
  int sequence = -1;         // only the motion packet of this sequence; -1 any datagram
  int remaining = -1;        // datagrams it still acts on; -1 without end
};

struct LinkDecision {
  bool drop = false;
  int copies = 1;        // 2 for a duplicate
  int64_t delay_ns = 0;  // hold before delivery
  int hold_rule = -1;    // the kHoldUntilNext rule that holds it
};

struct LinkCounters {
  uint64_t seen[2] = {0, 0};
  uint64_t dropped[2] = {0, 0};
  uint64_t duplicated[2] = {0, 0};
  uint64_t delayed[2] = {0, 0};
};

class LinkFaults {
 public:
  void set_seed(uint64_t seed) { seed_ = seed; }
  uint64_t seed() const { return seed_; }
  void add(const LinkRule& rule) { rules_.push_back(rule); }
  void clear() { rules_.clear(); }
  bool empty() const { return rules_.empty(); }
  const std::vector<LinkRule>& rules() const { return rules_; }

  // The fate of the next datagram in a direction. sequence is the motion
  // packet sequence it carries, -1 for none.
  LinkDecision decide(Direction direction, uint16_t id, int sequence);

  const LinkCounters& counters() const { return counters_; }
  // Numbers (per direction, from 0) of the first dropped datagrams, for
  // comparing two runs.
  const std::vector<uint64_t>& dropped_numbers(Direction d) const {
    return dropped_numbers_[static_cast<int>(d)];
  }

  // A uniform number in [0, 1) from the hash of the four values.
  static double uniform(uint64_t seed, uint64_t direction, uint64_t rule, uint64_t counter);

 private:
  uint64_t seed_ = 1;
  std::vector<LinkRule> rules_;
  LinkCounters counters_;
  std::vector<uint64_t> dropped_numbers_[2];
};

// The sequence of a motion packet that carries vectors, -1 for every other datagram.
int motion_sequence_of(const uint8_t* data, size_t size);

}  // namespace bx::simcard
