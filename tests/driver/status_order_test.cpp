// SYSTEM_STATUS as an armed controller's stream worker takes it, in process
// (no worker thread; the scripted card only brings the controller online and
// armed, then leaves; time moves only when the test moves it): a copy the card
// sent before the newest status taken, as duplication or reordering on the
// way delivers it, is dropped and counted; a status cut short of its status
// word names no motor in the disarm it reads as; and a card whose time stamps
// start again is followed once its statuses have kept coming in order.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bx_diag_keys.h"
#include "bxcore/bxcore.h"
#include "controller/controller.h"
#include "controller/stream_worker.h"
#include "driver/loopback_session.h"
#include "link/card_protocol.h"
#include "support/manual_clock.h"

namespace drivertest {
namespace {

using namespace bxtarvik;

constexpr uint32_t kDriveOn = 0x1;

// A full SYSTEM_STATUS with both time stamps, cut to length.
std::vector<uint8_t> systemStatus(uint32_t bits, uint32_t stamp, size_t length = 224) {
  std::vector<uint8_t> d(224, 0);
  putHeader(d.data(), msg::SYSTEM_STATUS);
  putU32(d.data() + 8, bits);
  putU32(d.data() + 52, stamp);
  putI32(d.data() + 56, static_cast<int32_t>(stamp));
  d.resize(length);
  return d;
}

// A MOTOR_STATUS with one motor's status word.
std::vector<uint8_t> motorStatusWord(int motor, uint16_t word) {
  std::vector<uint8_t> d(16, 0);
  putHeader(d.data(), msg::MOTOR_STATUS);
  putU32(d.data() + 8, (8u << 28) | (1u << 20) | (1u << motor));
  putU16(d.data() + 12, word);
  return d;
}

class StatusInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    BxTPConfig config;
    tp_ = bxAPI_tp_create(config);
    ASSERT_NE(tp_, nullptr);
    controller_ = std::make_unique<BxTarvikController>(tp_, session_.config(), clock_);
    worker_ = std::make_unique<StreamWorker>(*controller_, 3);
    ASSERT_TRUE(session_.connect(*controller_, *worker_, true));
  }
  void TearDown() override {
    worker_.reset();
    controller_.reset();
    bxAPI_tp_destroy(tp_);
  }

  void take(const std::vector<uint8_t>& d) { worker_->dispatch(d.data(), d.size()); }
  double diag(const char* key) { return bxAPI_io_diag_get(bxAPI_tp_io(tp_), key); }
  bool faulted() const { return controller_->hasSafetyFault(); }

  LoopbackSession session_;
  bxtest::ManualClock clock_;
  BxTP* tp_ = nullptr;
  std::unique_ptr<BxTarvikController> controller_;
  std::unique_ptr<StreamWorker> worker_;
};

TEST_F(StatusInProcess, AStatusSentBeforeTheNewestTakenIsDroppedAndCounted) {
  // Motor 2 sits on a limit switch the whole time: a disarm read from a stale
  // status would blame it.
  take(motorStatusWord(2, 0x200));
  take(systemStatus(0, 1000));  // before the arm
  take(systemStatus(kDriveOn, 2000));
  const uint32_t serial = worker_->statusSerial();

  take(systemStatus(0, 1000));        // the old one once more, late
  take(systemStatus(0, 1999));        // reordered: sent just before the newest
  take(systemStatus(0, 0xFFFFF000));  // before 2000, across the wrap of the stamp
  EXPECT_FALSE(faulted()) << controller_->safetyFaultCause();
  EXPECT_EQ(worker_->statusBits(), kDriveOn);
  EXPECT_EQ(worker_->statusSerial(), serial);
  EXPECT_EQ(diag(bxdiag::kConnStaleStatuses), 3);

  // A status sent after the newest is taken, whatever it shows.
  take(systemStatus(kDriveOn, 2001));
  EXPECT_EQ(worker_->statusSerial(), serial + 1);
  take(systemStatus(0, 2500));
  EXPECT_TRUE(faulted());
  EXPECT_EQ(controller_->safetyFaultCause(), "motor 2 hard limit+");
  EXPECT_EQ(diag(bxdiag::kConnStaleStatuses), 3);
}

TEST_F(StatusInProcess, AStatusCutShortOfItsStatusWordNamesNoLimit) {
  take(motorStatusWord(3, 0x200));
  take(systemStatus(kDriveOn, 5000));
  take(systemStatus(kDriveOn, 5001, 8));  // zero-extended: it reads as drive off
  ASSERT_TRUE(faulted());
  EXPECT_EQ(controller_->safetyFaultCause(),
            "controller disarmed unexpectedly (its status came cut short at 8 bytes, before the end of its "
            "status word)");
  EXPECT_EQ(diag(bxdiag::kSysFaultCode), 29018);
}

TEST_F(StatusInProcess, ACardWhoseTimeStampsStartAgainIsFollowedOnceTheyKeepComing) {
  take(systemStatus(kDriveOn, 900'000));
  // Sixteen statuses of a clock that started again, read at once (a burst
  // held up on the way looks the same): not followed yet.
  uint32_t stamp = 10;
  for (; stamp < 10 + 16; ++stamp) take(systemStatus(kDriveOn | 0x2, stamp));
  EXPECT_EQ(diag(bxdiag::kConnStaleStatuses), 16);
  EXPECT_EQ(worker_->statusBits(), kDriveOn);
  // They keep coming, one per card period, with none of the old clock's
  // between them: followed once they have lasted 100 ms.
  for (int period = 1; period < 10; ++period) {
    clock_.advanceMs(10);
    take(systemStatus(kDriveOn | 0x2, stamp++));
  }
  EXPECT_EQ(diag(bxdiag::kConnStaleStatuses), 25);
  EXPECT_EQ(worker_->statusBits(), kDriveOn);
  clock_.advanceMs(10);
  take(systemStatus(kDriveOn | 0x2, stamp++));
  EXPECT_EQ(worker_->statusBits(), kDriveOn | 0x2);
  take(systemStatus(kDriveOn, stamp++));
  EXPECT_EQ(worker_->statusBits(), kDriveOn);
  EXPECT_EQ(diag(bxdiag::kConnStaleStatuses), 25);
  EXPECT_FALSE(faulted()) << controller_->safetyFaultCause();
}

// What a copy cannot show: a run of statuses that goes on. Neither a burst of
// copies of a status from before the arm (drive off), however long it lasts,
// nor one status whose stamps lie far ahead is taken; every current status
// after them is.
TEST_F(StatusInProcess, CopiesAndAFarAheadStampNeitherFaultNorDropCurrentStatuses) {
  struct Case {
    const char* name;
    uint32_t stamp;  // of the injected status
    int copies;
  } cases[] = {{"a burst of copies from before the arm", 500, 40}, {"one status far ahead", 0x40000000u, 1}};
  uint32_t stamp = 2000;
  take(systemStatus(0, 500));  // before the arm
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    take(systemStatus(kDriveOn, stamp));
    const double staleBefore = diag(bxdiag::kConnStaleStatuses);
    for (int i = 0; i < c.copies; ++i) {
      take(systemStatus(0, c.stamp));
      clock_.advanceMs(10);
    }
    for (int i = 0; i < 16; ++i) {
      stamp += 500'000;  // 10 ms of the card's clock
      const uint32_t serial = worker_->statusSerial();
      take(systemStatus(kDriveOn | (i % 2 != 0 ? 0x2u : 0u), stamp));
      ASSERT_EQ(worker_->statusSerial(), serial + 1) << "current status " << i << " was dropped";
      clock_.advanceMs(10);
    }
    EXPECT_EQ(diag(bxdiag::kConnStaleStatuses), staleBefore + c.copies);
    EXPECT_FALSE(faulted()) << controller_->safetyFaultCause();
  }
}

}  // namespace
}  // namespace drivertest
