#pragma once
// Every datagram the driver sent the simulated card in one scenario, brought
// to a text that is the same on every run, however the machine schedules the
// driver's threads, and that still holds every byte the driver chose.
//
// What the scheduler decides is taken out, what the driver decides stays:
// - Motion packets are taken apart. How many vectors a packet carries follows
//   the card's reported FIFO level, and with it the packet's sequence number,
//   word count, block offsets and where its groups of vectors begin. So the
//   vectors are one stream over the whole run, each by its positions, a run
//   of vectors standing at one position written once (the stream keeps the
//   card fed while nothing moves); vector numbers must count on by one (or
//   start again at 1) and are then left out. The line a group of vectors
//   carries is a stream of its own (without the 0 of standing groups), as
//   are the header fields (outputs, spindles, flags, the packet value but
//   for the 0 it has between moves) and each block (AXIS_FORMAT,
//   SYNC_OUTPUTS, LADDER_EXCHANGE, LASER_PWM, THC_PARAMS, ECAT_OUT_*): each is
//   written when it changes. A SYNC_OUTPUTS entry names its vector by the
//   index of its run in the vector stream. A LADDER_EXCHANGE entry is a
//   stream per register: a change the card has not confirmed within 250 ms
//   goes again, alone or beside a newer one. A packet sent again on the
//   card's request must equal the first copy and is not written.
// - Every other message is written per phase of the scenario and per message
//   id, when it differs from the one before it of that id (a request sent
//   again after a time-out is written once).
// - A poll the driver repeats on its own clock (the ladder status) is written
//   once per distinct content, in a section of its own.
// - Fields the card or the clock sets are masked: the session id, the ladder
//   exchange's block sequence and entry count.
//
// Text: "phase NAME" lines, each followed by "ID INDEX BYTES" lines (BYTES
// in wire order, four to a group, "**" a masked byte); then the section
// "stream" with the motion streams ("B0E3/vectors 12 5000000 0 0 0 0 0",
// positions in thousandths of a count) and the section "once" with the polls.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace drivertest {

class WireJournal {
 public:
  // slots: vector slots of the card's packets (its motor count).
  explicit WireJournal(int slots);

  // What is taken from now on belongs to phase name.
  void beginPhase(const std::string& name);
  // One datagram as the card received it, in the card's order.
  void take(const std::vector<uint8_t>& bytes);

  std::string text() const;
  // Datagrams that broke a rule of the stream (a vector number that jumps, a
  // packet sent again with other bytes); each names the phase.
  const std::vector<std::string>& problems() const { return problems_; }
  uint64_t taken() const { return taken_; }

 private:
  struct Kind {
    std::vector<std::string> entries;
    std::string last;
    bool any = false;
  };
  struct Phase {
    std::string name;
    std::map<std::string, Kind> kinds;
  };

  void message(uint16_t id, const std::vector<uint8_t>& bytes);
  void motionPacket(const std::vector<uint8_t>& bytes);
  bool sentAgain(uint16_t sequence, const std::vector<uint8_t>& bytes);
  void vectors(const uint8_t* packet, size_t size);
  void blocks(const uint8_t* packet, size_t size);
  void changed(std::map<std::string, Kind>& kinds, const std::string& kind, const std::string& entry);
  void problem(const std::string& text);

  int slots_;
  std::vector<Phase> phases_;
  std::map<std::string, Kind> stream_;
  std::map<std::string, std::set<std::string>> onceSeen_;
  std::map<std::string, Kind> once_;
  std::vector<std::string> problems_;
  uint64_t taken_ = 0;

  // The motion stream since its last start.
  bool sequenceKnown_ = false;
  uint16_t nextSequence_ = 0;
  std::map<uint16_t, std::vector<uint8_t>> sentPackets_;
  uint32_t lastNumber_ = 0;
  std::vector<int64_t> runOfNumber_;  // run index of vector number n at n - 1
  int64_t runs_ = 0;
  bool haveLastPosition_ = false;
  std::array<int64_t, 24> lastPosition_{};
};

// How got differs from expected (journal texts; "#" lines are comments), for
// a reader: the first differing entry (section, message id, entry index, the
// first differing byte with both entries), then every message whose entries
// differ. Empty when they agree.
std::string firstDifference(const std::string& expected, const std::string& got);

}  // namespace drivertest
