#pragma once
// The bridge to the ladder program a card runs next to the motion. Its own
// thread polls the ladder's status over its own socket, publishes state and
// scan figures ("ladder." keys and the "Ladder" device's points), turns the
// ladder's requests into host commands or Aux points, and, on cards whose
// motion stream does not carry the registers, keeps CB0..CB31 and CW0..CW49
// in step with their points by itself.
//
// start, stop and destruction run on the controller's threads and join the
// poll thread before they touch the settings; the stop flag is the only
// field both sides touch while the thread runs. The thread checks that flag
// before every request and inside every wait, so stop returns within one
// receive slice (10 ms) plus the join, even while the card has gone silent in
// the middle of a write pass. Time (reply waits, the poll period, scan rates)
// is read from the clock handed in.
//
// Lock order: stopMutex_ is a leaf, held only to wait for the next period.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link/driver_config.h"
#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "service/ladder_wire.h"

class BxTP;

namespace bxtarvik {

struct LadderSettings {
  std::string cardAddress;
  uint16_t cardPort = 0;
  int32_t pollMs = 100;
  bool streamExchange = false;  // the motion stream exchanges the registers
  std::array<std::string, 4> mdi;
};

// The settings for the card in session. card is the address it answered on,
// which under discovery is not the configured one.
LadderSettings ladderSettingsFor(const bx::platform::UdpPeer& card, const DriverConfig& config,
                                 uint8_t protocolGeneration, uint16_t firmwareNumber);

// The bridge's own datagram socket to the card (not the stream's).
class LadderChannel {
 public:
  virtual ~LadderChannel() = default;
  // On any local port.
  virtual bool open() = 0;
  virtual void close() = 0;
  // Drops every datagram waiting.
  virtual void drain() = 0;
  virtual bool sendTo(const uint8_t* data, size_t size, const bx::platform::UdpPeer& to) = 0;
  // One datagram within timeoutMs: its length (and sender), 0 on time-out,
  // -1 on an error.
  virtual int receive(uint8_t* buffer, size_t size, int timeoutMs, bx::platform::UdpPeer* from) = 0;
};

// A UDP socket as the bridge's channel.
std::unique_ptr<LadderChannel> makeLadderUdpChannel();

// The ladder's states as the "ladder.state" key publishes them.
enum class LadderState : int32_t { Offline = 0, Stopped = 1, Running = 2 };

class LadderBridge {
 public:
  // level 0 information, 1 warning.
  using MessageFn = std::function<void(int level, const std::string& text)>;
  using ChannelFactory = std::function<std::unique_ptr<LadderChannel>()>;

  // channels makes the poll thread's channel (a UDP socket when empty).
  LadderBridge(BxTP* planner, MessageFn message, bx::platform::Clock& clock, ChannelFactory channels = {});
  ~LadderBridge();
  LadderBridge(const LadderBridge&) = delete;
  LadderBridge& operator=(const LadderBridge&) = delete;

  // A running thread is stopped first (with the offline publication). Throws
  // std::system_error when the thread cannot be made.
  void start(const LadderSettings& settings);
  // Only while a thread runs: stop flag, join, then the offline publication.
  void stop();
  bool running() const { return thread_.joinable(); }

  // What start sets up before its thread runs; tests that step the period
  // themselves call it instead of start.
  void configure(const LadderSettings& settings);
  // One period as the poll thread runs it: the status exchange and what it
  // leads to; returns the clock time the next period is due.
  int64_t runPeriod(LadderChannel& channel);

 private:
  // What a bounded wait for one datagram gave.
  enum class Wait { kDatagram, kTimedOut, kStopped };
  using Socket = LadderChannel;

  void run();
  // One status exchange; the time its receive ended.
  int64_t pollOnce(Socket& socket);
  void takeStatus(Socket& socket, const LadderStatus& status);
  void publishStatus(const LadderStatus& status, double scanRate);
  void publishOffline(const char* text);
  void handleRequests(const LadderStatus& status);
  void syncRegisters(Socket& socket);
  bool writeLocalChanges(Socket& socket, void* const* bits, void* const* words);
  bool readRegisters(Socket& socket, void* const* bits, void* const* words);
  // Bytes read (at data), -1 on failure or stop.
  int ladderRead(Socket& socket, uint32_t area, uint32_t offset, uint32_t count, uint8_t* buffer,
                 size_t capacity, uint32_t* wordType);
  bool waitLadderAck(Socket& socket, uint32_t id);
  bool sendAndAck(Socket& socket, const uint8_t* request, size_t length, uint32_t id);
  Wait receive(Socket& socket, uint8_t* buffer, size_t size, int64_t deadlineNs, int* length);
  void setPoint(const char* path, double value);
  void message(int level, const std::string& text);
  bool stopRequested() const { return stop_.load(std::memory_order_acquire); }

  BxTP* planner_;
  MessageFn message_;
  bx::platform::Clock& clock_;
  ChannelFactory channels_;
  LadderSettings settings_;
  bx::platform::UdpPeer card_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex stopMutex_;
  std::condition_variable stopWake_;

  // The poll thread's state (set up by start before the thread runs).
  bool requestCounterKnown_ = false;
  uint32_t lastRequestCounter_ = 0;
  uint32_t auxCount_ = 0;
  int32_t lastState_ = -1;  // a LadderState, or -1 before the first status
  int32_t lastStopReason_ = 0;
  bool lastRunning_ = false;
  bool registersRead_ = false;
  uint32_t cardBits_ = 0;
  std::array<double, ladder::kWords> wordValues_{};
  // What the points held when writeLocalChanges looked at them: a point that
  // differs by the time the card's values come back was changed meanwhile and
  // keeps its value for the next write.
  uint32_t seenBits_ = 0;
  std::array<double, ladder::kWords> seenWords_{};
  uint32_t wordType_ = 2;
  bool noLadder_ = false;
  int misses_ = 0;
  bool haveScanSample_ = false;
  uint32_t sampleCounter_ = 0;
  int64_t sampleNs_ = 0;
};

}  // namespace bxtarvik
