#pragma once
// The ladder's registers CB0..CB31 and CW0..CW49 carried by the motion
// stream: changes made on the PC side travel as an exchange block in the
// motion packets, the card reports its values back, and a change counts as
// done only when the card reports the value it was sent. An unconfirmed
// change goes again 250 ms after it was sent, twice at most; then the card's
// value wins and is written back to the point.
//
// A member of the stream worker and used on its thread only; the points it
// reads and writes are atomics in the core's catalogue. Nothing here
// allocates after bind.

#include <array>
#include <cstddef>
#include <cstdint>

#include "service/ladder_wire.h"

class BxTP;

namespace bxtarvik {

struct LadderRegister {
  void* point = nullptr;
  double cardValue = 0.0;
  double lastValue = 0.0;
  bool pending = false;
  double pendingValue = 0.0;
  uint32_t sentSequence = 0;  // 0: still to be sent
  uint64_t sentMs = 0;
  int32_t retries = 0;
};

class LadderRegisterSync {
 public:
  // Per connection, from the packet layout choice: the registers are held
  // only when the card exchanges them in the stream and all 82 points exist.
  void bind(BxTP* planner, bool ladderPresent);
  bool present() const { return present_; }

  // Writes an exchange block of at most room entries at block; its length,
  // 0 when nothing is to be sent.
  int appendExchangeBlock(uint8_t* block, int room, uint64_t nowMs);
  // A register report (LADDER_REGS) from the card.
  void onReply(const uint8_t* data, size_t length);
  // The same report, decoded.
  void take(const LadderRegsReport& report);

  // For tests and diagnostics.
  bool cardValuesKnown() const { return cardValuesKnown_; }
  int32_t wordCount() const { return wordCount_; }
  uint32_t exchangeSequence() const { return exchangeSequence_; }
  const LadderRegister& reg(int index) const { return registers_[static_cast<size_t>(index)]; }

  static constexpr uint64_t kResendMs = 250;
  static constexpr int kMaxRetries = 2;

 private:
  // Registers that take part now: every bit, the words the card reports.
  int activeCount() const { return ladder::kBits + wordCount_; }
  void track(LadderRegister& r, double local, uint64_t nowMs);
  void settle(LadderRegister& r, uint32_t applied);

  bool present_ = false;
  bool cardValuesKnown_ = false;
  uint32_t exchangeSequence_ = 0;  // kept across binds
  int32_t wordCount_ = 0;
  std::array<LadderRegister, ladder::kRegisters> registers_{};  // bits, then words
};

}  // namespace bxtarvik
