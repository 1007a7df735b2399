#pragma once
// What the motion stream has sent, resent and the card has executed, kept in
// one place, and the pacing rule that reads it.
//
// Vectors are numbered from 1 after each reset (an arm, a connection, the end
// of a probe move). What the card still has to run is what was sent less
// what the card says it executed, by the vector number every status carries:
// a status can be lost, come late, or have left the card before the first
// packets of a new stream arrived, but a number it reports never makes the
// card hold less than it does. Only a card whose status carries no number is
// paced by its reported FIFO level plus what went out since.

#include <cstdint>

namespace bxtarvik {

class StreamLedger {
 public:
  // A new stream: nothing sent, nothing executed. The card keeps reporting
  // the number it stopped the old stream at until it runs a vector of the
  // new one, and the host need not have read that number: any number the old
  // stream can have ended at means "none yet" until the card's number moves.
  void reset();

  // A status taken. level: its FIFO level, usable when the stream can have
  // put that many in the card's FIFO; number: the last vector executed, when
  // the status carries one.
  void onStatus(int32_t level, bool levelUsable, uint32_t number, bool carriesNumber);
  // A stream period began.
  void onPeriod() { ++periodsSinceStatus_; }
  // A packet of count vectors sent, the last numbered lastNumber; and
  // vectors sent again (a resend).
  void onSent(uint32_t lastNumber, int count);
  void onResent(int count);

  // The number of the last vector sent since the reset.
  uint32_t sent() const { return sent_; }
  // The card's statuses carry the number of the last vector it executed.
  bool numbered() const { return numbered_; }
  // Of this stream's vectors, how many the card reported executed.
  uint32_t executed() const { return executed_; }
  // The card's last reported number as it came (the old stream's until it
  // runs a new vector).
  uint32_t reportedNumber() const { return reportedNumber_; }
  // The card ran a vector of this stream since the reset.
  bool ranThisStream() const { return ranThisStream_; }
  // The last usable FIFO level reported (0 after a reset).
  int32_t reportedLevel() const { return reportedLevel_; }
  uint64_t resent() const { return resent_; }
  uint32_t sentSinceStatus() const { return sentSinceStatus_; }

  // Sent and not yet executed: on the card or on its way (never less than
  // the level the card last reported). Without numbers,
  // the reported level plus what went out since the status (the card's run
  // since then not taken off: an upper bound).
  int64_t outstanding() const;
  // The same, less what the card runs before this period's packet reaches
  // it and in the coming period: the pacing's estimate of the card's level
  // when the next period begins. From its status on, a card running this
  // stream runs for the periods since (runPerPeriod a period) and for a
  // round trip (roundTripRun), its status's way back and the packet's way
  // there; one that has not begun may not have.
  int64_t expectedLevel(int runPerPeriod, int roundTripRun) const;

 private:
  uint32_t sent_ = 0;
  uint32_t executed_ = 0;
  uint32_t reportedNumber_ = 0;
  // Numbers the card may still report of an earlier stream: those from
  // oldFrom_ on, oldSpan_ more (wrapping; a span of all numbers until the
  // card's number was first read).
  uint32_t oldFrom_ = 0;
  uint32_t oldSpan_ = UINT32_MAX;
  bool readSinceReset_ = false;
  uint32_t firstReadSinceReset_ = 0;
  bool numbered_ = false;
  bool ranThisStream_ = false;
  int32_t reportedLevel_ = 0;
  uint32_t sentSinceStatus_ = 0;
  int periodsSinceStatus_ = 0;
  uint64_t resent_ = 0;
};

// The figures the pacing reads besides the ledger.
struct PacingFigures {
  int runPerPeriod = 0;     // vectors the card runs in one stream period
  int floor = 0;            // the least a period aims to leave (FifoPacing::floor)
  int periodCap = 0;        // the most one period sends (FifoPacing::periodCap)
  int roundTripRun = 0;     // vectors the card runs in the link's round trip
  int targetVectors = 100;  // "tarvik.fifoTargetVectors"
  int fifoVectors = 2000;   // the card's motion FIFO
  bool queueRoom = true;    // the card's command queue has room for a packet
};

// Vectors this period sends: what brings the card's expected level up to the
// target (raised by half when the level is below half of it, never below the
// floor), at most the period's cap, and never more than the FIFO has room
// for beside what is outstanding.
int vectorsToSend(const StreamLedger& ledger, const PacingFigures& figures);

}  // namespace bxtarvik
