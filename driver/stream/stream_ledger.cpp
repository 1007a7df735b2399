#include "stream/stream_ledger.h"

#include <algorithm>

namespace bxtarvik {
namespace {

// The shortest run of wrapping numbers from one of the two starts that holds
// both runs (from, span more).
void coverBoth(uint32_t& from, uint32_t& span, uint32_t otherFrom, uint32_t otherSpan) {
  const auto reach = [](uint32_t start, uint32_t startSpan, uint32_t to, uint32_t toSpan) {
    const uint64_t end = static_cast<uint64_t>(static_cast<uint32_t>(to - start)) + toSpan;
    return std::min<uint64_t>(std::max<uint64_t>(startSpan, end), UINT32_MAX);
  };
  const uint64_t fromHere = reach(from, span, otherFrom, otherSpan);
  const uint64_t fromThere = reach(otherFrom, otherSpan, from, span);
  if (fromThere < fromHere) {
    from = otherFrom;
    span = static_cast<uint32_t>(fromThere);
  } else {
    span = static_cast<uint32_t>(fromHere);
  }
}

}  // namespace

void StreamLedger::reset() {
  // Where the card stopped the stream that ends here: past what it was seen
  // to run, not past what was sent. A card not seen to run it may have run
  // any of it, or still stand where it stood before.
  if (ranThisStream_) {
    oldFrom_ = executed_;
    oldSpan_ = sent_ - executed_;
  } else if (sent_ != 0) {
    coverBoth(oldFrom_, oldSpan_, 1, sent_ - 1);
  }
  if (numbered_) coverBoth(oldFrom_, oldSpan_, reportedNumber_, 0);
  readSinceReset_ = false;
  sent_ = 0;
  executed_ = 0;
  ranThisStream_ = false;
  reportedLevel_ = 0;
  sentSinceStatus_ = 0;
  periodsSinceStatus_ = 0;
  resent_ = 0;
}

void StreamLedger::onStatus(int32_t level, bool levelUsable, uint32_t number, bool carriesNumber) {
  if (levelUsable) {
    reportedLevel_ = level;
    sentSinceStatus_ = 0;
    periodsSinceStatus_ = 0;
  }
  numbered_ = carriesNumber;
  if (!carriesNumber) return;
  reportedNumber_ = number;
  if (!ranThisStream_) {
    // Until the card runs this stream its number stays where the old one
    // stopped: a number that moved since the first read after the reset is
    // this stream's, one the old stream cannot have ended at too.
    const bool moved = readSinceReset_ && number != firstReadSinceReset_;
    if (!readSinceReset_) {
      readSinceReset_ = true;
      firstReadSinceReset_ = number;
    }
    if (sent_ == 0) {
      if (oldSpan_ == UINT32_MAX) {
        oldFrom_ = number;
        oldSpan_ = 0;
      } else {
        coverBoth(oldFrom_, oldSpan_, number, 0);
      }
      return;
    }
    if (!moved && static_cast<uint32_t>(number - oldFrom_) <= oldSpan_) return;
  }
  // One this stream has not sent (a wild one) says nothing of this stream;
  // an older status than one taken never takes back what the card ran.
  const auto ahead = static_cast<int32_t>(number - executed_);
  const auto beyondSent = static_cast<int32_t>(number - sent_);
  if (ahead <= 0 || beyondSent > 0) return;
  executed_ = number;
  ranThisStream_ = true;
}

void StreamLedger::onSent(uint32_t lastNumber, int count) {
  if (count <= 0) return;
  sent_ = lastNumber;
  sentSinceStatus_ += static_cast<uint32_t>(count);
}

void StreamLedger::onResent(int count) {
  if (count > 0) resent_ += static_cast<uint64_t>(count);
}

int64_t StreamLedger::outstanding() const {
  // A card holds at least what it reports, whatever the numbers say.
  if (numbered_)
    return std::max<int64_t>(static_cast<uint32_t>(sent_ - executed_), std::max(reportedLevel_, 0));
  return static_cast<int64_t>(std::max(reportedLevel_, 0)) + sentSinceStatus_;
}

int64_t StreamLedger::expectedLevel(int runPerPeriod, int roundTripRun) const {
  const int64_t run = std::max(runPerPeriod, 0);
  if (numbered_) {
    // Periods without a status and the round trip: a card running this
    // stream ran on meanwhile, as far as the pacing knows (the FIFO bound
    // still counts all of it as unrun).
    const int64_t ranOn = ranThisStream_ ? run * periodsSinceStatus_ + std::max(roundTripRun, 0) : 0;
    int64_t level = std::max<int64_t>(outstanding() - ranOn, 0);
    return level > run ? level - run : level;
  }
  // What the card reported, a period's run on; what went out after it is in
  // the FIFO too, less what the card can have run since.
  int64_t level = std::max(reportedLevel_, 0);
  if (level > run) level -= run;
  if (periodsSinceStatus_ > 0) {
    const int64_t unreported = static_cast<int64_t>(sentSinceStatus_) - run * periodsSinceStatus_;
    level = std::max(level, unreported);
  }
  return level;
}

int vectorsToSend(const StreamLedger& ledger, const PacingFigures& f) {
  if (!f.queueRoom) return 0;
  const int64_t level = ledger.expectedLevel(f.runPerPeriod, f.roundTripRun);
  int64_t target = f.targetVectors;
  if (level < target / 2) target = target * 3 / 2;
  target = std::max<int64_t>(target, f.floor);
  int64_t n = std::clamp<int64_t>(target - level, 0, std::max(f.periodCap, 0));
  // Sent and not yet run, plus this period's, never more than the FIFO holds:
  // a resend of everything outstanding then fits too.
  n = std::min(n, std::max<int64_t>(f.fifoVectors - ledger.outstanding(), 0));
  return static_cast<int>(n);
}

}  // namespace bxtarvik
