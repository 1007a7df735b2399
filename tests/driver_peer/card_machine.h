#pragma once
// The driver against the simulated card on loopback, set up as every peer
// suite sets it up: the card first (its port goes into the profile), then a
// machine on the driver components linked into the test, and at the end the
// machine shut down before the card's count of protocol violations is read,
// so that any message the card refused fails the test that sent it.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "motion_packet.h"
#include "sim_card.h"

namespace drivertest {

// A card with a ladder (board 0x5E70) of the given firmware.
inline bx::simcard::SimCardConfig ladderCard(uint16_t firmware = 0x1003, uint8_t generation = 1) {
  bx::simcard::SimCardConfig c;
  c.board_id = 0x5E70;
  c.firmware = firmware;
  c.generation = generation;
  return c;
}

// Fails the running test once for each kind of protocol violation the card
// counted (read after the driver has stopped talking to it).
void expectNoCardViolations(const bx::simcard::SimCard& card);

// A motion packet the card received, as its own decoder reads it for 6 motors.
struct SeenPacket {
  std::vector<uint8_t> bytes;
  bx::simcard::DecodedPacket decoded;
  int64_t cardNs = 0;  // when it reached the card, in the card's time
};

class OnSimCard : public ::testing::Test {
 protected:
  // Shuts down a machine that still runs and starts a fresh card.
  void startCard(const bx::simcard::SimCardConfig& config);
  // A machine on the linked driver components, started; the link may follow.
  void startMachine(const std::string& profile);
  // Both, the profile made for the card's port, and waits for the link. Fails
  // fatally where either does not come up: wrap the call in
  // ASSERT_NO_FATAL_FAILURE where more set-up follows.
  void startOnCard(const bx::simcard::SimCardConfig& config,
                   const std::function<std::string(uint16_t port)>& profileFor);
  // The machine is shut down before the card is asked, so nothing is still in
  // flight; then every violation the card counted is a failure. machine_ may
  // be empty, for a suite that talks to the card without a driver.
  void TearDown() override;

  void signal(int code, uint64_t arg);
  bool arm();
  void submit(const std::string& line);

  void clearJournal();
  // How many datagrams of this id the card took.
  uint64_t receivedCount(uint16_t id);
  // The card's flash as its bootloader wrote it.
  std::vector<uint8_t> flash();
  bx::simcard::MotionCounters motion();
  // The planner is done before the card has run what its queue still holds:
  // both must be there.
  bool cardReaches(double motor0Counts, double seconds = 20);
  // Motion packets the card received since the journal was cleared.
  std::vector<SeenPacket> packets();

  // On a busy machine the stream thread, or the card's own worker, can be
  // kept from running for longer than the card's FIFO lasts, and the card
  // then runs dry whatever the driver does: whether either was held up before
  // a moment of the card's time (ns since the card started), by the rule of
  // bx::simcard::held_up_before with its 50 ms.
  bool hostHeldUpBefore(int64_t cardNs);
  // The card's FIFO underruns at moments the host was not held up, by the
  // rule above with heldUpNs in place of its 50 ms: at a high servo rate the
  // card's FIFO holds less time than that, and a period that comes half a
  // period late already matters there.
  static constexpr int64_t kLateMotionNs = bx::simcard::kLateMotionNs;
  int underrunsWhileTheHostKeptUp(int64_t heldUpNs = kLateMotionNs);
  // The driver's stream period ("tarvik.fifoPollMs" of the machine's profile).
  int64_t streamPeriodNs() const;

  std::unique_ptr<bx::simcard::SimCard> card_;
  std::unique_ptr<Machine> machine_;
};

}  // namespace drivertest
