/*
 * Moves register values both ways between the points and the motion stream. On the way out,
 * appendExchangeBlock reads the points, track marks those that changed, and the changes leave in a
 * numbered block. On the way in, take stores the values of a report and settle decides for each
 * register whether a change is confirmed, is sent again or gives way to the card's value. bind has
 * to come first, and no block is built until a report has been taken, because that first report
 * overwrites the points.
 */
#include "service/ladder_register_sync.h"

#include <cmath>
#include <cstdio>

#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"

namespace bxtarvik {
namespace {

// Both NaN counts as the same value: a NaN waiting to go is not a new change
// each time it is looked at.
bool sameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

void LadderRegisterSync::bind(BxTP* planner, bool ladderPresent) {
  // present_ turns true after the last point is found, so an early return leaves block building
  // and report handling switched off.
  present_ = false;
  cardValuesKnown_ = false;
  wordCount_ = 0;
  BxIO* io = planner != nullptr ? bxAPI_tp_io(planner) : nullptr;
  if (!ladderPresent || io == nullptr) return;
  char path[32];
  for (int i = 0; i < ladder::kRegisters; ++i) {
    if (i < ladder::kBits) {
      std::snprintf(path, sizeof path, "Ladder/CB%d", i);
    } else {
      std::snprintf(path, sizeof path, "Ladder/CW%d", i - ladder::kBits);
    }
    LadderRegister& r = registers_[static_cast<size_t>(i)];
    r = LadderRegister{};
    r.point = bxAPI_io_find_point_path(io, path, nullptr);
    if (r.point == nullptr) return;
  }
  present_ = true;
}

void LadderRegisterSync::track(LadderRegister& r, double local, uint64_t nowMs) {
  if (!r.pending) {
    if (local != r.lastValue) {  // NaN always differs
      r.pending = true;
      r.pendingValue = local;
      r.sentSequence = 0;
      r.retries = 0;
    }
    return;
  }
  if (!sameValue(local, r.pendingValue)) {
    // The newest change replaces the one still waiting.
    r.pendingValue = local;
    // Sequence 0 also detaches the register from the block that carried the old value: settle
    // ignores it until the new value has gone out, and the new value starts with fresh retries.
    r.sentSequence = 0;
    r.retries = 0;
    return;
  }
  // A value sent at 1000 still waits at 1250 and is queued again at 1251. The retry count is
  // shared with settle, so a report showing a different value uses up the same two retries as
  // silence does.
  if (r.sentSequence == 0 || nowMs - r.sentMs <= kResendMs) return;
  if (r.retries < kMaxRetries) {
    ++r.retries;
    r.sentSequence = 0;
    return;
  }
  r.lastValue = r.cardValue;
  r.pending = false;
  bxAPI_io_write(r.point, r.cardValue);
}

int LadderRegisterSync::appendExchangeBlock(uint8_t* block, int room, uint64_t nowMs) {
  if (!present_ || !cardValuesKnown_ || room <= 0) return 0;
  const int active = activeCount();
  for (int i = 0; i < active; ++i) {
    LadderRegister& r = registers_[static_cast<size_t>(i)];
    double local = bxAPI_io_read(r.point);
    if (i < ladder::kBits) local = local != 0.0 ? 1.0 : 0.0;  // NaN counts as set
    track(r, local, nowMs);
  }
  // The new number is kept in exchangeSequence_ only when the block has an entry, so an empty pass
  // uses none up.
  uint32_t sequence = exchangeSequence_ + 1;
  if (sequence == 0) sequence = 1;  // 0 marks "not sent"
  int entries = 0;
  // Changes that find no room keep sentSequence 0 and go out with a later block.
  for (int i = 0; i < active && entries < room; ++i) {
    LadderRegister& r = registers_[static_cast<size_t>(i)];
    if (!r.pending || r.sentSequence != 0) continue;
    const bool bit = i < ladder::kBits;
    encodeLadderExchangeEntry(block, entries,
                              {!bit, static_cast<uint16_t>(bit ? i : i - ladder::kBits), r.pendingValue});
    r.sentSequence = sequence;
    r.sentMs = nowMs;
    ++entries;
  }
  if (entries == 0) return 0;
  exchangeSequence_ = sequence;
  return static_cast<int>(encodeLadderExchangeHead(block, sequence, entries));
}

void LadderRegisterSync::settle(LadderRegister& r, uint32_t applied) {
  if (!cardValuesKnown_) {
    r.pending = false;
    r.lastValue = r.cardValue;
    bxAPI_io_write(r.point, r.cardValue);
    return;
  }
  // The signed difference below holds across the wrap of the counter: sent as 0xFFFFFFFF and
  // applied 1 gives 2, which counts as applied.
  if (r.pending) {
    // Not sent yet, or sent in a block the card has not applied yet.
    if (r.sentSequence == 0 || static_cast<int32_t>(applied - r.sentSequence) < 0) return;
    if (r.cardValue == r.pendingValue) {
      r.lastValue = r.pendingValue;
      r.pending = false;
    } else if (r.retries < kMaxRetries) {
      ++r.retries;
      r.sentSequence = 0;
    } else {
      r.pending = false;
      r.lastValue = r.cardValue;
      bxAPI_io_write(r.point, r.cardValue);
    }
    return;
  }
  if (r.cardValue != r.lastValue) {  // NaN always differs
    r.lastValue = r.cardValue;
    bxAPI_io_write(r.point, r.cardValue);
  }
}

void LadderRegisterSync::onReply(const uint8_t* d, size_t length) {
  LadderRegsReport report;
  if (decodeLadderRegs(d, length, report)) take(report);
}

void LadderRegisterSync::take(const LadderRegsReport& report) {
  if (!present_) return;
  if ((report.flags & kLadderRegsValid) == 0) {
    // The ladder's values are not valid: nothing waits for them any more.
    cardValuesKnown_ = false;
    for (LadderRegister& r : registers_) r.pending = false;
    return;
  }
  // The offered flag matters just for the first report; once the values are known, later reports
  // are taken without it.
  if (!cardValuesKnown_ && (report.flags & kLadderRegsOffered) == 0) return;
  for (int j = 0; j < ladder::kBits; ++j)
    registers_[static_cast<size_t>(j)].cardValue = ((report.bits >> j) & 1u) != 0 ? 1.0 : 0.0;
  const int n = report.wordCount;
  for (int k = 0; k < n; ++k) {
    if (((report.mask >> k) & 1u) == 0) continue;
    // A report cut inside its values writes no point.
    if (k == report.cutAt) return;
    registers_[static_cast<size_t>(ladder::kBits + k)].cardValue = report.words[static_cast<size_t>(k)];
  }
  // Must be set before activeCount is called, which adds it to the number of bits.
  wordCount_ = n;
  const int active = activeCount();
  for (int i = 0; i < active; ++i) settle(registers_[static_cast<size_t>(i)], report.applied);
  // Set after the loop, because settle copies the card's value to the point without comparing as
  // long as this is false.
  cardValuesKnown_ = true;
}

}  // namespace bxtarvik
