/*
 * Builds the scope's requests and unpacks what the card sends back. The two monitor streams are
 * copied into sample arrays, with the record decoders wrapping the plain ones to give a status.
 * Channel data is not copied: decodeChannelData stores pointers that channelDataValue later reads
 * through, so the datagram must outlive the record.
 */
#include "wire/scope_messages.h"

#include <cstring>

namespace bxtarvik {

void encodeScopeStreamRequest(uint8_t* out, int stream, bool on, int32_t a, int32_t b) {
  std::memset(out, 0, kScopeStreamRequestBytes);
  // Any stream number other than 1 is encoded as stream 2, which puts its motor at byte 12 and
  // ignores b.
  putHeader(out, stream == 1 ? msg::SCOPE_STREAM_1 : msg::SCOPE_STREAM_2);
  putU32(out + 8, on ? 1 : 0);
  if (stream == 1) {
    putI32(out + 16, a);
    putI32(out + 20, b);
  } else {
    putI32(out + 12, a);
  }
}

bool decodeStream1(const uint8_t* data, size_t length, double (*samples)[4]) {
  if (data == nullptr || length < kStream1Bytes) return false;
  for (int i = 0; i < kStream1Samples; ++i) {
    // Values come grouped by column, 20 integers in 80 bytes each. The last, column 3 of sample
    // 19, is at 8 + 240 + 76 = 324 and ends at 328, the length required above.
    for (int k = 0; k < 4; ++k) samples[i][k] = getI32(data + 8 + 80 * k + 4 * i);
  }
  return true;
}

bool decodeStream2(const uint8_t* data, size_t length, double (*samples)[4], uint16_t* motor) {
  if (data == nullptr || length < kStream2Bytes) return false;
  *motor = getU16(data + 8);
  for (int i = 0; i < kStream2Samples; ++i) {
    samples[i][0] = getF32(data + 12 + 4 * i);
    samples[i][1] = getI32(data + 192 + 4 * i);
    // The cast restores the sign: 0xFFFF becomes -1, not 65535. These 45 values end at 372 + 90 =
    // 462, the required length.
    samples[i][2] = static_cast<int16_t>(getU16(data + 372 + 2 * i));
    samples[i][3] = 0.0;
  }
  return true;
}

DecodeStatus decodeScopeStream1(const uint8_t* data, size_t length, ScopeStream1Packet& out) {
  if (!decodeStream1(data, length, out.samples))
    return DecodeStatus::fail("a stream 1 packet of under 328 bytes");
  return DecodeStatus::ok();
}

DecodeStatus decodeScopeStream2(const uint8_t* data, size_t length, ScopeStream2Packet& out) {
  if (!decodeStream2(data, length, out.samples, &out.motor))
    return DecodeStatus::fail("a stream 2 packet of under 462 bytes");
  return DecodeStatus::ok();
}

void encodeChannelSetRequest(uint8_t* out, uint16_t setId, const ScopeChannelSource* sources, int count) {
  std::memset(out, 0, kChannelSetBytes);
  putHeader(out, msg::SCOPE_CHANNELS);
  putU16(out + 8, setId);
  out[10] = static_cast<uint8_t>(count);
  putU16(out + 12, 3000);
  for (int i = 0; i < count && i < kChannelSetMaxChannels; ++i) {
    // The sixteenth source takes bytes 136 to 143, the last of the request.
    uint8_t* p = out + 16 + 8 * i;
    p[0] = sources[i].sourceClass;
    p[1] = sources[i].valueType;
    putU16(p + 2, sources[i].index);
    putU32(p + 4, sources[i].parameter);
  }
}

DecodeStatus decodeChannelSetReply(const uint8_t* data, size_t length, ChannelSetReply& out) {
  if (data == nullptr || length < 12) return DecodeStatus::fail("a channel set reply of under 12 bytes");
  // The error bit in the id word decides whether the word at byte 8 is a code or a mask.
  out.refused = (getU32(data + 4) & ERROR_BIT) != 0;
  out.word = getU32(data + 8);
  return DecodeStatus::ok();
}

DecodeStatus decodeChannelData(const uint8_t* data, size_t length, ChannelDataPacket& out) {
  if (data == nullptr || length < 16) return DecodeStatus::fail("channel data of under 16 bytes");
  out.datagram = data;
  out.length = length;
  out.first = getU32(data + 8);
  out.setId = getU16(data + 12);
  out.channels = data[14];
  out.samples = data[15];
  // 10 samples of 4 channels need 16 + 160 = 176 bytes. A shorter datagram still decodes, with
  // complete false.
  out.complete = length >= 16 + 4 * static_cast<size_t>(out.samples) * out.channels;
  out.values = data + 16;
  return DecodeStatus::ok();
}

uint32_t channelDataValue(const ChannelDataPacket& packet, size_t sample, size_t channel) {
  // Values are grouped by sample, unlike stream 1: with 4 channels, channel 1 of sample 2 is value
  // 9, at byte 36.
  return getU32(packet.values + 4 * (sample * packet.channels + channel));
}

}  // namespace bxtarvik
