#pragma once
// The scope's writer side, a member of the controller: it creates the shared
// state and registers it under the planner, switches the card's two sample
// streams on and off as tools ask (keep-alive, motor changes, lapse), decodes
// the stream packets into the rings, and owns the channel producers (the card
// channel set, the host sampler and the variable poller).
//
// Threads: the constructor and destructor run on the controller's owner;
// tick, the on...Data handlers and onControllerOffline on the stream worker.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/udp_socket.h"
#include "service/scope_channels.h"
#include "service/scope_ports.h"
#include "service/scope_shared.h"
#include "service/variable_poller.h"
#include "wire/scope_messages.h"

namespace bxtarvik {

struct ScopeStreamSlot {
  int32_t state = 0;  // 0 off, 1 switching, 2 on
  int32_t firstMotor = -1;
  int32_t secondMotor = -1;
  uint64_t nextKeepAlive = 0;
  uint64_t pauseEnd = 0;
  uint64_t lastPacket = 0;  // 0 none yet
  bool firstPacket = false;
};

class ScopeMonitor {
 public:
  // ports is stored and asked for the planner and the clock at once.
  explicit ScopeMonitor(ScopePorts& ports);
  ~ScopeMonitor();
  ScopeMonitor(const ScopeMonitor&) = delete;
  ScopeMonitor& operator=(const ScopeMonitor&) = delete;

  ScopeShared* shared() const { return shared_.get(); }

  void tick() { tick(shared_->nowMs()); }
  void tick(uint64_t now);
  // Stream packets; sender is the datagram's source address text. The
  // result is only informative.
  bool onStream1Data(const uint8_t* data, size_t length, const std::string& sender) {
    return onStreamData(1, data, length, sender, shared_->nowMs());
  }
  bool onStream2Data(const uint8_t* data, size_t length, const std::string& sender) {
    return onStreamData(2, data, length, sender, shared_->nowMs());
  }
  bool onStreamData(int stream, const uint8_t* data, size_t length, const std::string& sender, uint64_t now);
  void onChannelSetReply(const uint8_t* data, size_t length, const std::string& sender);
  void onChannelData(const uint8_t* data, size_t length, const std::string& sender);
  // The same messages decoded, from the card's own address.
  void takeStream1(const ScopeStream1Packet& packet);
  void takeStream2(const ScopeStream2Packet& packet);
  void takeChannelSetReply(const ChannelSetReply& reply);
  void takeChannelData(const ChannelDataPacket& packet);
  void onControllerOffline();

  const ScopeStreamSlot& slot(int stream) const { return slots_[stream == 2 ? 1 : 0]; }

 private:
  struct HostChannel {
    int32_t channel = 0;
    int32_t kind = 0;
    std::string name;
    bool first = true;
    uint64_t windowStart = 0;
    uint32_t windowSamples = 0;
    bool errorShown = false;
  };

  bool senderIsCard(const std::string& sender) const;
  void publishCardAddress();
  void sendStreamRequest(int stream, bool on, int a, int b);
  void send(const uint8_t* data, size_t length);
  void appendStreamSamples(int stream, const double (*samples)[4], int count, uint16_t extra, uint64_t now);
  void stepStream(int stream, uint32_t wanted, int32_t maxMotor, uint64_t now);
  void sampleHostChannels(uint64_t now);
  bool motorHasOutputType2(int motor) const;

  ScopePorts& ports_;
  int32_t hostGeneration_ = -1;
  std::vector<HostChannel> hostChannels_;
  ScopeChannelSet channelSet_;
  std::unique_ptr<VariablePoller> poller_;
  std::string publishedAddress_;
  std::shared_ptr<ScopeShared> shared_;
  ScopeStreamSlot slots_[2];
  bx::platform::UdpPeer destination_;  // the card's address and port, cached by the tick
};

}  // namespace bxtarvik
