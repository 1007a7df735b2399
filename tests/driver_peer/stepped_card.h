#pragma once
// The simulated card's core answering a driver on loopback, its servo ticks
// run on a clock the test moves. While the driver connects and arms, a thread
// of its own serves the card and lets the clock run with the wall clock (the
// driver's requests wait for answers). From then on everything runs on the
// test's thread: the test runs the card's ticks up to a moment, delivers what
// the card sent into the host's socket, runs a stream period (which reads it
// as it reads a card's datagrams) and takes in what the period sent before
// the next tick. No scheduler stands between the stream's decisions and the
// card's run, so a rule on the card's FIFO is checked exactly however busy
// the machine is.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "card_core.h"
#include "platform/udp_socket.h"
#include "sim_config.h"
#include "support/manual_clock.h"

namespace drivertest {

class SteppedCard {
 public:
  SteppedCard(const bx::simcard::SimCardConfig& config, bxtest::ManualClock& clock);
  ~SteppedCard();
  SteppedCard(const SteppedCard&) = delete;
  SteppedCard& operator=(const SteppedCard&) = delete;

  // Binds 127.0.0.1 on a port the system picks; false when it cannot.
  bool open();
  uint16_t port() const { return socket_.local().port; }

  // Runs step on the calling thread while a thread of the card's own answers
  // the driver and moves the clock on with the wall clock; returns step's
  // result once the card's thread has ended.
  bool serveWhile(const std::function<bool()>& step);

  // Runs every servo tick due by the clock's time, taking in before each what
  // reached the card's socket.
  void runTicks();
  // Sends what the card sent since the last call, in order, each once the
  // one before it lies in the host's socket (bound to hostPort on loopback),
  // so the host's next read finds them all; false after seconds of wall time.
  bool deliverToHost(uint16_t hostPort, double seconds = 20.0);
  // Takes in what reaches the card's socket until the motion packets in it
  // carry vectors in all (copies sent again included) and at least packets
  // motion packets came since the last call; false after seconds of wall
  // time. Loopback may hand a datagram over a moment after it was sent.
  bool takeInMotion(uint64_t vectors, uint64_t packets, double seconds = 20.0);

  bx::simcard::CardCore& core() { return *core_; }
  // When the core's next tick is due on the clock.
  int64_t nextTickNs() const;
  int64_t tickNs() const { return tickNs_; }

 private:
  class Outbox;
  void takeIn(const uint8_t* data, size_t size, const bx::platform::UdpPeer& from);
  // Reads what waits on the socket (up to timeoutMs for the first) into the core.
  int receive(int timeoutMs);
  void runDueTicks(int64_t nowNs);

  bxtest::ManualClock& clock_;
  std::unique_ptr<Outbox> outbox_;
  std::unique_ptr<bx::simcard::CardCore> core_;
  bx::platform::UdpSocket socket_;
  int64_t startNs_ = 0;
  int64_t tickNs_ = 1'000'000;
  // While true the card's own thread owns the core and the socket.
  std::atomic<bool> serving_{false};
  struct Held {
    bx::platform::UdpPeer to;
    std::vector<uint8_t> bytes;
  };
  std::vector<Held> held_;  // sent, not yet delivered
  int hostFd_ = -1;         // the host's socket, found by its port
  uint16_t hostPort_ = 0;
  uint64_t motionVectors_ = 0;  // in every motion packet taken in
  uint64_t motionPackets_ = 0;  // motion packets taken in since the last takeInMotion
};

}  // namespace drivertest
