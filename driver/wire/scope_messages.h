#pragma once
// The scope's messages: the two monitor streams (the request that switches
// one on or off, and the packets of 20 or 45 samples it sends), and the
// channel set the card samples itself (SCOPE_CHANNELS, its reply, and the
// SCOPE_CHANNEL_DATA packets). Decoders check the length first.

#include <cstddef>
#include <cstdint>

#include "wire/decode_status.h"
#include "wire/frame_header.h"

namespace bxtarvik {

// SCOPE_STREAM_1 / SCOPE_STREAM_2 request. Stream 1 takes two motors (a, b),
// stream 2 one (a).
constexpr size_t kScopeStreamRequestBytes = 32;
void encodeScopeStreamRequest(uint8_t* out, int stream, bool on, int32_t a, int32_t b);

// Decoded stream packets. False when the packet is too short to be one.
constexpr size_t kStream1Bytes = 328;
constexpr size_t kStream2Bytes = 462;
constexpr int kStream1Samples = 20;
constexpr int kStream2Samples = 45;
bool decodeStream1(const uint8_t* data, size_t length, double (*samples)[4]);
bool decodeStream2(const uint8_t* data, size_t length, double (*samples)[4], uint16_t* motor);
// The same packets as records.
struct ScopeStream1Packet {
  double samples[kStream1Samples][4];
};
struct ScopeStream2Packet {
  uint16_t motor = 0;
  double samples[kStream2Samples][4];
};
DecodeStatus decodeScopeStream1(const uint8_t* data, size_t length, ScopeStream1Packet& out);
DecodeStatus decodeScopeStream2(const uint8_t* data, size_t length, ScopeStream2Packet& out);

// One channel of a SCOPE_CHANNELS set: where the card takes its value.
struct ScopeChannelSource {
  uint8_t sourceClass = 0;
  uint8_t valueType = 0;
  uint16_t index = 0;
  uint32_t parameter = 0;
};
constexpr size_t kChannelSetBytes = 144;
constexpr int kChannelSetMaxChannels = 16;
static_assert(16 + 8 * kChannelSetMaxChannels == kChannelSetBytes);
// The whole request with the first count sources (at most 16).
void encodeChannelSetRequest(uint8_t* out, uint16_t setId, const ScopeChannelSource* sources, int count);

// The card's answer to a set: the mask of channels it accepted, or a
// refusal with its code. Fails under 12 bytes.
struct ChannelSetReply {
  bool refused = false;
  uint32_t word = 0;  // accepted mask, or the refusal's code
};
DecodeStatus decodeChannelSetReply(const uint8_t* data, size_t length, ChannelSetReply& out);

// A SCOPE_CHANNEL_DATA packet: samples of `channels` channels at `samples`
// consecutive card milliseconds from `first`, one 32-bit raw value each.
// The record points into the datagram it was decoded from.
struct ChannelDataPacket {
  const uint8_t* datagram = nullptr;
  size_t length = 0;
  uint32_t first = 0;
  uint16_t setId = 0;
  uint8_t channels = 0;
  uint8_t samples = 0;
  bool complete = false;  // the datagram holds every value its counts announce
  const uint8_t* values = nullptr;
};
// Fails under 16 bytes.
DecodeStatus decodeChannelData(const uint8_t* data, size_t length, ChannelDataPacket& out);
// Raw value of channel i in sample j; only for a complete packet.
uint32_t channelDataValue(const ChannelDataPacket& packet, size_t sample, size_t channel);

}  // namespace bxtarvik
