// Driver signals land in the controller's requests and homing requests; a
// controller that is registered but not started shows them untouched by a
// worker.

#include <gtest/gtest.h>

#include "controller/controller.h"
#include "controller/controller_registry.h"
#include "driver/driver_fixture.h"

namespace drivertest {
namespace {

using bxtarvik::BxTarvikController;

class ControllerSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    BxTPConfig config;
    tp_ = bxAPI_tp_create(config);
    ASSERT_NE(tp_, nullptr);
    controller_ = bxtarvik::registerController(tp_, bxtarvik::DriverConfig{});
  }
  void TearDown() override {
    controller_.reset();
    bxtarvik::stopController(tp_);
    bxAPI_tp_destroy(tp_);
  }

  BxTP* tp_ = nullptr;
  std::shared_ptr<BxTarvikController> controller_;
};

TEST_F(ControllerSignals, EachCodeWritesItsState) {
  struct Case {
    int signal;
    uint64_t arg;
    int enable;
    int home;
    bool cancel, config, run;
  };
  const Case cases[] = {
      {BX_DRIVER_SIGNAL_ENABLE, 1ull << 32, 1, -2, false, false, false},  // all 64 bits count
      {BX_DRIVER_SIGNAL_ENABLE, 0, 0, -2, false, false, false},
      {BX_DRIVER_SIGNAL_HOME, 0xFFFFFFFFull, -1, -1, false, false, false},  // low 32 bits as signed: all axes
      {BX_DRIVER_SIGNAL_HOME, 0xFFFFFFFEull, -1, -1, false, false, false},  // every negative axis: all axes
      {BX_DRIVER_SIGNAL_HOME, 0x100000003ull, -1, 3, false, false, false},  // high bits ignored
      {BX_DRIVER_SIGNAL_CANCEL_HOMING, 99, -1, -2, true, false, false},
      {BX_DRIVER_SIGNAL_CONFIG_CHANGED, 0, -1, -2, false, true, false},
      {BX_DRIVER_SIGNAL_RUN_START, 0, -1, -2, false, false, true},
      {7, 1, -1, -2, false, false, false},  // unknown code: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("signal " + std::to_string(c.signal));
    bx_driver_on_signal_tp(tp_, c.signal, c.arg, 0);
    // Taken as the worker takes them, which also clears them for the next case.
    EXPECT_EQ(controller_->takeEnableRequest(), c.enable);
    EXPECT_EQ(controller_->homingCycle().pendingRequest(), c.home);
    EXPECT_EQ(controller_->homingCycle().cancelPending(), c.cancel);
    EXPECT_EQ(controller_->configChangePending(), c.config);
    EXPECT_EQ(controller_->takeRunStart(), c.run);
    controller_->homingCycle().takeRequest();
    controller_->homingCycle().takeCancel();
    if (c.config) {
      // A change taken offline is dropped.
      controller_->reloadConfiguration();
      EXPECT_FALSE(controller_->configChangePending());
    }
  }
}

TEST_F(ControllerSignals, TheLastEnableRequestWins) {
  bx_driver_on_signal(BX_DRIVER_SIGNAL_ENABLE, 1);
  bx_driver_on_signal(BX_DRIVER_SIGNAL_ENABLE, 0);
  EXPECT_EQ(controller_->takeEnableRequest(), 0);
}

TEST_F(ControllerSignals, EncoderZeroRequestsAccumulateUntilTaken) {
  EXPECT_EQ(bx_tarvik_clear_encoder(tp_, 11), 0);
  EXPECT_EQ(bx_tarvik_clear_encoder(tp_, 0), 0);
  EXPECT_EQ(bx_tarvik_clear_encoder(tp_, 12), -2);
  EXPECT_EQ(bx_tarvik_clear_encoder(tp_, -1), -2);
  EXPECT_EQ(controller_->takeEncoderZeroMask(), 0x801u);
  EXPECT_EQ(controller_->takeEncoderZeroMask(), 0u);
}

TEST_F(ControllerSignals, RegistryHandsOutOneControllerPerPlanner) {
  bxtarvik::DriverConfig other;
  other.name = "Other";
  EXPECT_EQ(bxtarvik::registerController(tp_, other), controller_);
  EXPECT_EQ(controller_->config().name, "Tarvik");
  EXPECT_EQ(bxtarvik::findController(tp_), controller_);
  EXPECT_EQ(bx_tarvik_active_tp(), tp_);
  EXPECT_EQ(bxtarvik::findController(reinterpret_cast<BxTP*>(0x10)), nullptr);
}

// Only a card that identified itself to a scan names a board (how the name is
// cut to the buffer: DriverNetns.TheScanFindsTheCard).
TEST_F(ControllerSignals, NoBoardIsDetectedBeforeACardIdentifiesItself) {
  char text[16];
  EXPECT_EQ(bx_tarvik_detected_board(text, sizeof text), 0);
  EXPECT_EQ(controller_->detectedBoard(), 0);
}

}  // namespace
}  // namespace drivertest
