#include "stream/fifo_pacing.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "link/driver_config.h"
#include "link/text_util.h"

namespace bxtarvik {
namespace {

constexpr int kPacketVectors = 128;
constexpr int kFloorPeriods = 5;
constexpr double kMostRun = 1e6;  // beyond any FIFO: such a rate is refused at the arm

double servoHz(double servoPeriodS) { return servoPeriodS > 0 ? 1.0 / servoPeriodS : 1000.0; }

double runExact(double servoPeriodS, double pollMs) {
  const double run = pollMs * servoHz(servoPeriodS) / 1000.0;
  return std::isfinite(run) && run > 0 ? std::min(run, kMostRun) : 0.0;
}

// The larger of the target raised by half and the floor, plus a period's
// run: the most that a period leaves on the card right after its send.
double mostAfterSend(double target, double run) { return std::max(1.5 * target, kFloorPeriods * run) + run; }

// A rate to a thousandth of a hertz, without trailing zeros.
std::string rateText(double hz) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::round(hz * 1000.0) / 1000.0,
                                 std::chars_format::fixed, 3)
                       .ptr;
  std::string text(buffer, end);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

FifoPacing fifoPacing(double servoPeriodS, double pollMs) {
  FifoPacing p;
  p.runPerPeriod = static_cast<int>(runExact(servoPeriodS, pollMs));
  p.floor = kFloorPeriods * p.runPerPeriod;
  p.periodCap = std::max(kPacketVectors, p.floor + p.runPerPeriod);
  return p;
}

int roundTripRun(int64_t roundTripNs, double servoPeriodS, double pollMs) {
  const double linkS = static_cast<double>(roundTripNs) * 1e-9 - pollMs * 1e-3;
  const double run = linkS * servoHz(servoPeriodS);
  return std::isfinite(run)
             ? static_cast<int>(std::lround(std::clamp(run, 0.0, static_cast<double>(kCardFifoVectors))))
             : 0;
}

double mostQueued(double servoPeriodS, double pollMs, int targetVectors) {
  return mostAfterSend(targetVectors, runExact(servoPeriodS, pollMs));
}

std::string servoRateNotCarried(double servoPeriodS, double pollMs, int targetVectors, double pollMsSet) {
  const double most = mostQueued(servoPeriodS, pollMs, targetVectors);
  if (most <= kCardFifoVectors) return {};
  // The run per period at which the most queued fills the FIFO: where the
  // floor lies above the raised target, six runs; below it, 1.5 x target +
  // run.
  const double fifo = kCardFifoVectors;
  const double onFloor = fifo / (kFloorPeriods + 1);
  const double run = kFloorPeriods * onFloor >= 1.5 * targetVectors ? onFloor : fifo - 1.5 * targetVectors;
  const double highest = std::floor(run * 1000.0 / pollMs);
  std::string poll = formatNumber(pollMs);
  if (!(pollMsSet == pollMs)) {
    poll += std::isnan(pollMsSet)
                ? std::string(" (the profile's value is no number)")
                : " (the profile's " + formatNumber(pollMsSet) + " clamped to " +
                      formatNumber(kShortestPollMs) + "-" + formatNumber(kLongestPollMs) + ")";
  }
  // A shorter period allows a higher rate, down to the shortest the driver takes.
  const std::string advice = pollMs > kShortestPollMs
                                 ? " (a shorter tarvik.fifoPollMs, down to " + formatNumber(kShortestPollMs) +
                                       ", allows a higher one)"
                                 : "";
  return "tarvik.servoRateHz " + rateText(servoHz(servoPeriodS)) + " with tarvik.fifoPollMs " + poll +
         ": the controller runs " + std::to_string(std::llround(runExact(servoPeriodS, pollMs))) +
         " vectors in a stream period and the stream keeps up to " + std::to_string(std::llround(most)) +
         " queued, more than the controller's motion FIFO of " + std::to_string(kCardFifoVectors) +
         " holds; with tarvik.fifoPollMs " + formatNumber(pollMs) + " the servo rate can be at most " +
         rateText(highest) + " Hz" + advice;
}

}  // namespace bxtarvik
