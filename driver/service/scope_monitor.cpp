/*
 * Runs the scope from a periodic tick: it publishes the card's address and state, lets the channel
 * set and the host sampler serve the channels, then steps an on/off state machine for each of the
 * two sample streams. Received packets enter by the onStreamData or takeStream handlers and meet
 * in appendStreamSamples, which flags, numbers and pushes them into the shared rings. The
 * generation counter in the shared state ties the parts together: a new card address raises it,
 * and the host sampler rebuilds its channel list when it differs from the one last seen.
 */
#include "service/scope_monitor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "link/card_protocol.h"
#include "link/udp_socket.h"

namespace bxtarvik {
namespace {

constexpr uint64_t kSwitchPauseMs = 30;
constexpr uint64_t kKeepAliveMs = 1000;
// Expected time between packets of stream 1 and stream 2, the basis for detecting gaps.
constexpr uint64_t kNominalIntervalMs[2] = {20, 45};

bool rxDebug() {
  // The environment is read at the first call only, so setting the variable later in the process
  // changes nothing.
  static const bool enabled = std::getenv("BXTARVIK_RXDEBUG") != nullptr;
  return enabled;
}

}  // namespace

ScopeMonitor::ScopeMonitor(ScopePorts& ports)
    : ports_(ports), channelSet_(&ports), shared_(std::make_shared<ScopeShared>(ports.clock())) {
  registerScopeShared(ports_.planner(), shared_);
  poller_ = std::make_unique<VariablePoller>(shared_);
}

ScopeMonitor::~ScopeMonitor() {
  poller_.reset();
  for (int stream = 1; stream <= 2; ++stream) {
    // These go to the address cached by the last tick; if none was known, nothing is sent.
    if (slots_[stream - 1].state == 2) sendStreamRequest(stream, false, 0, 0);
  }
  unregisterScopeShared(ports_.planner(), shared_.get());
  // Exports may still hold the state through their own shared pointer, so it is marked dead here
  // and freed by the last holder.
  shared_->alive = false;
  shared_->online = 0;
  shared_->streamsOn = 0;
}

bool ScopeMonitor::senderIsCard(const std::string& sender) const {
  const UdpPeer card = ports_.cardPeer();
  if (sender.empty() || card.address == 0) return true;
  return sender == card.address_text();
}

void ScopeMonitor::publishCardAddress() {
  const UdpPeer peer = ports_.cardPeer();
  // Cached before the early return, so a port that changes while the address stays the same still
  // reaches the next send.
  destination_ = peer;
  const std::string address = peer.address != 0 ? peer.address_text() : std::string();
  if (address == publishedAddress_) return;
  publishedAddress_ = address;
  {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->cardAddress = address;
    shared_->cardPort = ports_.devicePort();
  }
  // Raised after the text and port are stored, so a reader that sees the new number and takes the
  // lock finds the new address.
  shared_->generation.fetch_add(1);
}

void ScopeMonitor::send(const uint8_t* data, size_t length) {
  // Only ever the card's own address: the scope's requests are never
  // broadcast to the card's network.
  if (destination_.address == 0) return;
  ports_.sendTo(data, length, destination_);
}

void ScopeMonitor::sendStreamRequest(int stream, bool on, int a, int b) {
  uint8_t request[kScopeStreamRequestBytes];
  encodeScopeStreamRequest(request, stream, on, a, b);
  const uint32_t id = stream == 1 ? msg::SCOPE_STREAM_1 : msg::SCOPE_STREAM_2;
  // The result feeds the debug line alone. stepStream marks the slot on either way, and a lost
  // "on" request is made good by the next keep-alive.
  const bool sent = destination_.address != 0 && ports_.sendTo(request, sizeof request, destination_);
  if (rxDebug()) {
    std::fprintf(stderr, "[SCOPE] send stream=%d on=%d a=%d b=%d type=0x%X -> %s:%u rc=%d\n", stream,
                 on ? 1 : 0, a, b, id, destination_.address_text().c_str(),
                 static_cast<unsigned>(destination_.port), sent ? 1 : 0);
  }
}

void ScopeMonitor::tick(uint64_t now) {
  ScopeShared& shared = *shared_;
  const bool online = ports_.online();
  const uint32_t motorCount = ports_.motorCount();
  // The address before the online flag: a reader that sees the card online
  // finds where to send its variable read.
  publishCardAddress();
  shared.online = online ? 1 : 0;
  shared.motorCount = motorCount;

  const bool requested = shared.requestActive(now);
  // Goes before the host sampler, which skips rings marked card-served and so must see the flags
  // as this tick leaves them.
  channelSet_.tick(shared, now, online && requested,
                   [this](const uint8_t* data, size_t length) { send(data, length); });
  sampleHostChannels(now);
  if (!online) return;

  // A lapsed request counts as no streams wanted, which makes stepStream switch off whatever is
  // running.
  const uint32_t wanted = requested ? (shared.requestedStreams.load() & 3u) : 0;
  // With 6 motors a request for motor 9 is clamped to 5; while the count is still 0, motor 0 is
  // used.
  const int32_t maxMotor = motorCount > 0 ? static_cast<int32_t>(motorCount) - 1 : 0;
  stepStream(1, wanted, maxMotor, now);
  stepStream(2, wanted, maxMotor, now);

  shared.streamsOn = (slots_[0].state == 2 ? 1u : 0u) | (slots_[1].state == 2 ? 2u : 0u);
  shared.runningMotors[0] = slots_[0].firstMotor;
  shared.runningMotors[1] = slots_[0].secondMotor;
  shared.runningMotors[2] = slots_[1].firstMotor;
}

// Moves one stream between off (0), switching (1) and on (2). A motor change at 5000 ms sends
// "off" and sets the pause end to 5030; the first tick from then on falls through to state 0 and
// sends "on" with the new motors in the same call.
void ScopeMonitor::stepStream(int stream, uint32_t wanted, int32_t maxMotor, uint64_t now) {
  ScopeStreamSlot& slot = slots_[stream - 1];
  ScopeShared& shared = *shared_;
  int32_t a, b;
  if (stream == 1) {
    // Clamped before the comparison with the running motors; a raw value out of range would differ
    // on each tick and keep restarting the stream.
    a = std::clamp(shared.stream1Motor[0].load(), 0, maxMotor);
    b = std::clamp(shared.stream1Motor[1].load(), 0, maxMotor);
  } else {
    a = std::clamp(shared.stream2Motor.load(), 0, maxMotor);
    // Matches the secondMotor stored at start, so for stream 2 only the first motor can trigger a
    // switch.
    b = -1;
  }
  if (slot.state == 1) {
    if (now < slot.pauseEnd) return;
    slot.state = 0;
  }
  const bool isWanted = (wanted & (stream == 1 ? 1u : 2u)) != 0;
  if (isWanted && slot.state == 2) {
    if (a != slot.firstMotor || b != slot.secondMotor) {
      // The card takes new motors only from a stream that was off.
      sendStreamRequest(stream, false, 0, 0);
      slot.state = 1;
      slot.pauseEnd = now + kSwitchPauseMs;
      slot.firstMotor = -1;
      slot.secondMotor = -1;
    } else if (now >= slot.nextKeepAlive) {
      sendStreamRequest(stream, true, slot.firstMotor, slot.secondMotor);
      slot.nextKeepAlive = now + kKeepAliveMs;
    }
  } else if (isWanted && slot.state == 0) {
    sendStreamRequest(stream, true, a, b);
    slot.state = 2;
    slot.firstMotor = a;
    slot.secondMotor = b;
    slot.nextKeepAlive = now + kKeepAliveMs;
    // The time the stream was off must not count as a gap, so the packet history starts afresh
    // along with the ring's unread part.
    slot.lastPacket = 0;
    slot.firstPacket = true;
    shared.streams[stream - 1].discardUnread();
  } else if (!isWanted && slot.state == 2) {
    sendStreamRequest(stream, false, 0, 0);
    slot.state = 0;
    slot.firstMotor = -1;
    slot.secondMotor = -1;
  }
}

bool ScopeMonitor::motorHasOutputType2(int motor) const {
  if (ports_.firmwareNumber() < 1863) return false;
  for (const MotorRecord& record : ports_.axes())
    if (record.motor == motor && record.outputType == MotorOutputKind::kAnalog) return true;
  return false;
}

bool ScopeMonitor::onStreamData(int stream, const uint8_t* data, size_t length, const std::string& sender,
                                uint64_t now) {
  if (data == nullptr || !senderIsCard(sender)) return false;
  if (stream == 1) {
    ScopeStream1Packet packet;
    // Decoded before anything is stored, so a refused packet leaves the ring, the gap state and
    // the counters as they were.
    if (!decodeScopeStream1(data, length, packet)) return false;
    appendStreamSamples(1, packet.samples, kStream1Samples, 0, now);
    return true;
  }
  ScopeStream2Packet packet;
  if (!decodeScopeStream2(data, length, packet)) return false;
  appendStreamSamples(2, packet.samples, kStream2Samples, motorHasOutputType2(packet.motor) ? 4 : 0, now);
  return true;
}

void ScopeMonitor::takeStream1(const ScopeStream1Packet& packet) {
  appendStreamSamples(1, packet.samples, kStream1Samples, 0, shared_->nowMs());
}

void ScopeMonitor::takeStream2(const ScopeStream2Packet& packet) {
  appendStreamSamples(2, packet.samples, kStream2Samples, motorHasOutputType2(packet.motor) ? 4 : 0,
                      shared_->nowMs());
}

void ScopeMonitor::takeChannelSetReply(const ChannelSetReply& reply) {
  channelSet_.takeReply(*shared_, reply, shared_->nowMs());
}

void ScopeMonitor::takeChannelData(const ChannelDataPacket& packet) {
  channelSet_.takeData(*shared_, packet, shared_->nowMs());
}

// Stores one packet. Its samples share the arrival time, while their numbers continue the ring's
// write count, which a stream restart does not reset. The gap or first-packet flag goes on the
// first sample only, and extra goes on all of them.
void ScopeMonitor::appendStreamSamples(int stream, const double (*samples)[4], int count, uint16_t extra,
                                       uint64_t now) {
  ScopeStreamSlot& slot = slots_[stream - 1];
  ScopeShared& shared = *shared_;
  const int i = stream - 1;
  uint16_t packetFlag = 0;
  if (slot.firstPacket) {
    slot.firstPacket = false;
    packetFlag = 2;
  } else if (slot.lastPacket != 0 && now - slot.lastPacket > kNominalIntervalMs[i] * 8 / 5) {
    shared.gaps[i].fetch_add(1);
    packetFlag = 1;
  }
  slot.lastPacket = now;
  StreamRing& ring = shared.streams[i];
  for (int k = 0; k < count; ++k) {
    ScopeStreamSample sample{};
    sample.number = ring.written();
    for (int v = 0; v < 4; ++v) sample.values[v] = samples[k][v];
    // Cut to 32 bits, so it wraps after about 49.7 days of clock time.
    sample.timeMs = static_cast<uint32_t>(now);
    sample.flags = static_cast<uint16_t>((k == 0 ? packetFlag : 0) | extra);
    ring.push(sample);
  }
  shared.packets[i].fetch_add(1);
  shared.samples[i].fetch_add(static_cast<uint32_t>(count));
}

void ScopeMonitor::onChannelSetReply(const uint8_t* data, size_t length, const std::string& sender) {
  if (!senderIsCard(sender)) return;
  channelSet_.onReply(*shared_, data, length, shared_->nowMs());
}

void ScopeMonitor::onChannelData(const uint8_t* data, size_t length, const std::string& sender) {
  if (!senderIsCard(sender)) return;
  channelSet_.onData(*shared_, data, length, shared_->nowMs());
}

void ScopeMonitor::onControllerOffline() {
  // No "off" request is sent. With the slots back at 0, the first online tick with a live request
  // starts the streams anew.
  for (ScopeStreamSlot& slot : slots_) {
    slot.state = 0;
    slot.firstMotor = -1;
    slot.secondMotor = -1;
    slot.lastPacket = 0;
  }
  shared_->online = 0;
  shared_->streamsOn = 0;
  for (auto& m : shared_->runningMotors) m = -1;
  channelSet_.reset(*shared_);
}

void ScopeMonitor::sampleHostChannels(uint64_t now) {
  ScopeShared& shared = *shared_;
  const uint32_t generation = shared.generation.load();
  // hostGeneration_ starts at -1, so the first call builds the list even at generation 0. A
  // rebuild also resets each entry's first flag, rate window and error state.
  if (static_cast<int32_t>(generation) != hostGeneration_) {
    // Held only while the descriptors are copied. setScopeChannelText below takes the same
    // non-recursive mutex and would deadlock if this guard were still alive.
    std::lock_guard<std::mutex> guard(shared.lock);
    hostChannels_.clear();
    for (int c = 0; c < shared.channelCount && c < kScopeChannels; ++c) {
      const ScopeChannelDescriptor& d = shared.descriptors[c];
      if (d.kind == 4) continue;
      HostChannel entry;
      entry.channel = c;
      entry.kind = static_cast<int32_t>(d.kind);
      // The length is bounded by the field, as a name may fill it without a terminator.
      entry.name.assign(d.name, strnlen(d.name, sizeof d.name));
      hostChannels_.push_back(std::move(entry));
    }
    hostGeneration_ = static_cast<int32_t>(generation);
  }
  BxTP* planner = ports_.planner();
  if (hostChannels_.empty() || planner == nullptr || !shared.requestActive(now)) return;
  BxIO* io = bxAPI_tp_io(planner);
  // Taken from the generation the entries were built for, so samples keep the right number even if
  // the shared one is raised during this pass.
  const auto generation16 = static_cast<uint16_t>(hostGeneration_);
  for (HostChannel& entry : hostChannels_) {
    ChannelRing& ring = shared.channels[entry.channel];
    if (ring.cardServed.load() != 0) {
      // A ring takes one writer at a time, so the card has it for now. The first host sample after
      // the handback carries flag 1.
      entry.first = true;
      continue;
    }
    const char* error = nullptr;
    double value = 0.0;
    if (entry.kind == 1) {
      const char* found = nullptr;
      void* point = bxAPI_io_find_point_path(io, entry.name.c_str(), &found);
      if (point == nullptr) {
        error = found != nullptr && *found != '\0' ? found : "no such I/O point";
      } else {
        value = bxAPI_io_read(point);
      }
    } else if (entry.kind == 2) {
      if (!bxAPI_io_has_signal(io, entry.name.c_str())) {
        error = "this signal is not bound to a pin";
      } else {
        value = bxAPI_io_get_signal_value(io, entry.name.c_str());
      }
    } else if (entry.kind == 3) {
      value = bxAPI_io_diag_get(io, entry.name.c_str());
    } else {
      error = "unknown source";
    }
    if (error != nullptr) {
      ring.valid = 0;
      // The text is set once per run of failures, which avoids taking the lock on every tick; the
      // next good value clears it.
      if (!entry.errorShown) {
        setScopeChannelText(shared, entry.channel, error);
        entry.errorShown = true;
      }
      continue;
    }
    if (entry.errorShown) {
      setScopeChannelText(shared, entry.channel, "");
      entry.errorShown = false;
    }
    ring.valid = 1;
    ring.ring.push(ScopeChannelSample{static_cast<uint32_t>(now), static_cast<uint16_t>(entry.first ? 1 : 0),
                                      generation16, value});
    entry.first = false;
    ring.reads.fetch_add(1);
    ring.lastValue = value;
    if (entry.windowStart == 0) entry.windowStart = now;
    ++entry.windowSamples;
    // The rate is measured over at least a second of real time: 250 samples in 1004 ms give about
    // 249.0 per second.
    if (now - entry.windowStart >= 1000) {
      ring.rate = entry.windowSamples * 1000.0 / static_cast<double>(now - entry.windowStart);
      entry.windowStart = now;
      entry.windowSamples = 0;
    }
  }
}

}  // namespace bxtarvik
