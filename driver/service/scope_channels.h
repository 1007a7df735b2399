#pragma once
// The scope channels the card samples itself at 1 kHz: the descriptors that
// map onto a card source are sent as one set (SCOPE_CHANNELS, resent every
// second while a tool keeps the request alive), the card's accept marks their
// rings card-served, and its SCOPE_CHANNEL_DATA packets are time-stamped on
// the PC clock and stored. When the card's data stops for 1.5 s, the set
// stops, or the controller goes offline, the channels go back to the host
// sampler and the variable poller.
//
// Runs on the stream worker thread; the rings are shared with the other
// producers through their card-served flags.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/scope_ports.h"
#include "service/scope_shared.h"
#include "wire/scope_messages.h"

class BxTP;

namespace bxtarvik {

// One card-sampled channel.
struct CardChannelSpec {
  int32_t channel = -1;
  uint8_t sourceClass = 0;
  uint8_t valueType = 0;
  uint16_t index = 0;
  uint32_t parameter = 0;
  int32_t bit = -1;  // -1 whole value, else the bit to extract
  bool invert = false;
  bool isFloat = false;
  bool isUnsigned = false;
  double scale = 1.0;
  bool variable = false;
};

// Value of a raw 32-bit card sample under its spec.
double decodeChannelValue(const CardChannelSpec& spec, uint32_t raw);

// What mapping a descriptor needs of the controller: the catalogue and the
// card's own points. Kept apart so the mapping can be tested on its own.
struct CardPointTables {
  BxTP* planner = nullptr;
  const std::vector<std::pair<void*, int>>* inputs = nullptr;   // (handle, input number)
  const std::vector<std::pair<void*, int>>* outputs = nullptr;  // (handle, output number)
  const std::array<void*, 16>* analogInputs = nullptr;
};

// Maps a descriptor onto a card source; false when the card cannot serve it.
bool mapChannelDescriptor(const ScopeChannelDescriptor& descriptor, const CardPointTables& tables,
                          CardChannelSpec& spec);

// SCOPE_CHANNELS request (144 bytes) with the first count specs.
void encodeChannelSet(uint8_t* out, uint16_t setId, const CardChannelSpec* specs, int count);

using ScopeSend = std::function<void(const uint8_t* data, size_t length)>;

class ScopeChannelSet {
 public:
  static constexpr int kStartupPackets = 20;

  // ports null: no card points and no firmware limit (tests).
  explicit ScopeChannelSet(ScopePorts* ports);

  // Per stream-worker period. active: online and the request alive.
  void tick(ScopeShared& shared, uint64_t now, bool active, const ScopeSend& send);
  void onReply(ScopeShared& shared, const uint8_t* data, size_t length, uint64_t now);
  void onData(ScopeShared& shared, const uint8_t* data, size_t length, uint64_t now);
  void takeReply(ScopeShared& shared, const ChannelSetReply& reply, uint64_t now);
  void takeData(ScopeShared& shared, const ChannelDataPacket& packet, uint64_t now);
  void reset(ScopeShared& shared);

  // State for tests.
  const std::vector<CardChannelSpec>& specs() const { return specs_; }
  uint32_t acceptedMask() const { return acceptedMask_; }
  bool unsupported() const { return unsupported_; }
  uint16_t setId() const { return setId_; }

 private:
  void rebuild(ScopeShared& shared);
  void release(ScopeShared& shared);
  void sendSet(const ScopeSend& send, uint64_t now, int count);
  void storePacket(ScopeShared& shared, const ChannelDataPacket& packet, uint64_t now);
  bool firmwareAllows() const;
  CardPointTables pointTables();

  ScopePorts* ports_;
  int32_t generationSeen_ = -1;
  std::vector<CardChannelSpec> specs_;
  uint16_t setId_ = 0;
  bool sent_ = false;
  bool unsupported_ = false;
  uint64_t nextResend_ = 0;
  uint32_t acceptedMask_ = 0;
  uint64_t acceptTime_ = 0;
  uint64_t lastData_ = 0;
  bool timeBaseKnown_ = false;
  int64_t timeBase_ = 0;
  double drift_ = 0.0;
  int64_t lastStamp_ = 0;
  uint64_t lastPacket_ = 0;
  uint32_t nextExpected_ = 0;
  bool firstPacket_ = true;
  bool inOrder_ = false;
  // Start-up buffer, sized once: packets held until the time base settled.
  std::vector<std::vector<uint8_t>> startup_;
  int startupCount_ = 0;
  std::vector<std::pair<void*, int>> inputs_, outputs_;
};

}  // namespace bxtarvik
