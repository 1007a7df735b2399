#pragma once
// How many vectors the motion stream keeps on the card at the machine's
// servo rate. The card runs one vector per servo period, so what it runs in
// a stream period grows with the rate: at 1 kHz and 10 ms it is 10 vectors,
// at 20 kHz 200. The stream's floor, its cap per period and the most it can
// have queued all follow from that, and so does whether the card's FIFO can
// carry the rate at all.

#include <cstdint>
#include <string>

namespace bxtarvik {

// The card's motion FIFO, in vectors. No message reports it.
constexpr int kCardFifoVectors = 2000;

struct FifoPacing {
  // Vectors the card runs in one stream period (truncated).
  int runPerPeriod = 0;
  // The least a period aims to leave on the card once the next period's run
  // is done, whatever the configured target: five periods' run. The status
  // the stream paces by can be nearly a period old when it is read, and the
  // next period can start late; what is left covers both. At 1 kHz and
  // 10 ms that floor (50) lies below the default target (100), raised or not.
  int floor = 0;
  // Vectors one period may send: 128, or where more is needed, what takes an
  // empty card to the floor.
  int periodCap = 0;
};

// servoPeriodS: the card's servo period (s); pollMs: the stream period (ms).
FifoPacing fifoPacing(double servoPeriodS, double pollMs);

// Vectors the card runs in the link's round trip, from the shortest measured
// (roundTripNs): a status is read when a period begins, so a measure holds up
// to a period of the status waiting to be read, which the pacing has always
// left to its floor; the rest is the link's. At most the FIFO: beyond it the
// bound beside what is outstanding holds the stream anyway.
int roundTripRun(int64_t roundTripNs, double servoPeriodS, double pollMs);

// The most vectors the stream can have queued on the card with these
// settings (targetVectors: "tarvik.fifoTargetVectors"): the target raised by
// half or the floor, whichever is more, plus what the card runs in a period.
double mostQueued(double servoPeriodS, double pollMs, int targetVectors);

// Empty when the card's FIFO holds the most the stream queues; else why not,
// naming "tarvik.servoRateHz", "tarvik.fifoPollMs" (and the value the profile
// gave, pollMsSet, where the clamp changed it) and the highest rate they
// allow.
std::string servoRateNotCarried(double servoPeriodS, double pollMs, int targetVectors, double pollMsSet);

}  // namespace bxtarvik
