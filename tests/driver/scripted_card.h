#pragma once
// A small scripted card peer on 127.0.0.1 for the driver's own tests: it
// records every datagram the driver sends, answers requests as told (a
// session reply with counts and a key, plain replies, refusals or silence),
// and, once a session is open, streams SYSTEM_STATUS and MOTOR_STATUS every
// few milliseconds so the link stays up. The simulated card of tools/simcard
// is the conformance peer; this one lets a test script exact answers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/udp_socket.h"

namespace drivertest {

class ScriptedCard {
 public:
  struct Answer {
    enum Kind { Reply, Refuse, Ignore } kind = Reply;
    uint32_t code = 0;
  };

  ScriptedCard();
  ~ScriptedCard();

  uint16_t port() const { return port_; }

  // Session reply values (set from the test thread, read by the card's).
  std::atomic<uint32_t> sessionKey{0x5BC1A7E3};
  std::atomic<int32_t> motorCount{6};
  std::atomic<int32_t> encoderCount{4};
  std::atomic<int32_t> dacCount{2};
  std::atomic<int32_t> stepgenCount{6};
  std::atomic<uint16_t> firmware{0};    // reported at 48 with the valid word when not 0
  std::atomic<bool> legacyOnly{false};  // refuses the current session form with 512
  // IDENTIFY goes unanswered unless this is set: then the card answers as a
  // card of this board, serial 4242, on the current protocol line.
  std::atomic<uint16_t> boardId{0};

  // How to answer a base id (default: reply). Thread-safe.
  void answer(uint32_t id, Answer a);
  // Status streamed while a session is open; drive-on follows ENABLE_DRIVE.
  void setStatusBits(uint32_t bits);
  // A lost link: while muted the card neither hears the host nor sends
  // anything, so the driver stays offline until it is unmuted.
  void setMuted(bool muted);
  void setActualPosition(int motor, double counts);
  // Drive-on follows accepted arms (default); false keeps it off.
  void setDriveFollowsArm(bool on);
  // After an accepted arm, SYSTEM_STATUS stops for this long (MOTOR_STATUS
  // goes on, so the link stays up): a card that is slow to report.
  void setStatusPauseAfterArm(std::chrono::milliseconds pause);

  // The host's address and port, once a session was answered.
  std::optional<bx::platform::UdpPeer> host() const;

  // Every datagram received, in order.
  std::vector<std::vector<uint8_t>> received() const;
  std::vector<std::vector<uint8_t>> receivedOf(uint32_t id) const;
  // Forgets what was received so far: a test that counts datagrams starts
  // from the step it checks.
  void clearReceived();
  // Waits until pred holds over the received list.
  bool waitFor(const std::function<bool(const std::vector<std::vector<uint8_t>>&)>& pred,
               double seconds = 5) const;

 private:
  void run();
  void streamStatus(const bx::platform::UdpPeer& host);

  bx::platform::UdpSocket socket_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  std::vector<std::vector<uint8_t>> received_;
  std::map<uint32_t, Answer> answers_;
  uint32_t statusBits_ = 0;
  bool muted_ = false;
  bool driveFollowsArm_ = true;
  bool driveOn_ = false;
  std::chrono::milliseconds statusPauseAfterArm_{0};
  std::chrono::steady_clock::time_point statusHeldUntil_{};
  std::optional<bx::platform::UdpPeer> host_;
  std::map<int, double> positions_;
  std::thread thread_;
};

}  // namespace drivertest
