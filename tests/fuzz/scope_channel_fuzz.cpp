// The card's channel-set replies and channel data over any bytes, fed to a
// channel set of 16 card channels that the card has accepted: nothing is
// read beyond a datagram, nothing stored beyond what the datagrams carried.
// The first byte picks reply or data; the rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bx_diag_keys.h"
#include "link/card_protocol.h"
#include "platform/clock.h"
#include "service/scope_channels.h"
#include "wire/scope_messages.h"

namespace {

struct Fixture {
  Fixture() : shared(std::make_unique<bxtarvik::ScopeShared>(bx::platform::systemClock())), set(nullptr) {
    const char* names[] = {"motor0.actual",      "motor1.cmd",      "adc0.mv",
                           "spindle0.rpm",       bxdiag::kIoDigIn0, bxdiag::kSysDriveOn,
                           bxdiag::kFifoVectors, "motor2.status"};
    for (int c = 0; c < bxtarvik::kScopeChannels; ++c) {
      shared->descriptors[c].kind = c < 8 ? 3 : 4;
      std::strcpy(shared->descriptors[c].name, names[c % 8]);
      shared->descriptors[c].address = 0x80000000u + 8u * static_cast<uint32_t>(c);
      shared->descriptors[c].type = static_cast<uint32_t>(1 + c % 9);
    }
    shared->channelCount = bxtarvik::kScopeChannels;
    shared->generation = 1;
    accept();
  }
  // A fresh set on the same channels, sent and accepted. The channels are
  // kept: making them anew takes most of a second under the sanitizers.
  void restart() {
    set.reset(*shared);
    set = bxtarvik::ScopeChannelSet(nullptr);
    now = 2000;
    accept();
  }
  void accept() {
    set.tick(*shared, 1000, true, nullptr);
    uint8_t reply[12];
    bxtarvik::putHeader(reply, bxtarvik::msg::SCOPE_CHANNELS | bxtarvik::REPLY_BIT);
    bxtarvik::putU32(reply + 8, 0xFFFF);
    set.onReply(*shared, reply, sizeof reply, 1000);
  }
  std::unique_ptr<bxtarvik::ScopeShared> shared;
  bxtarvik::ScopeChannelSet set;
  uint64_t now = 2000;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  if (size < 1) return 0;
  // An exact copy, so a read past the datagram is a sanitizer report.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size - 1]);
  if (size > 1) std::memcpy(copy.get(), data + 1, size - 1);
  uint64_t before = 0;
  for (const auto& c : f.shared->channels) before += c.ring.written();
  f.now += 7;
  bxtarvik::ChannelDataPacket packet;
  if (bxtarvik::decodeChannelData(copy.get(), size - 1, packet)) {
    const size_t values = 4 * static_cast<size_t>(packet.samples) * packet.channels;
    if (packet.complete != (size - 1 >= 16 + values)) std::abort();
    for (size_t j = 0; packet.complete && j < packet.samples; ++j)
      for (size_t i = 0; i < packet.channels; ++i) (void)bxtarvik::channelDataValue(packet, j, i);
  }
  if (data[0] & 1) {
    f.set.onReply(*f.shared, copy.get(), size - 1, f.now);
  } else {
    f.set.onData(*f.shared, copy.get(), size - 1, f.now);
  }
  uint64_t after = 0;
  for (const auto& c : f.shared->channels) after += c.ring.written();
  // At most the 20 held start-up packets and this one, of at most 64 samples per channel.
  if (after - before > 21ull * 64 * bxtarvik::kScopeChannels) std::abort();
  // Keep the set accepting (a fuzzed refusal or mask would end the run early).
  if (f.set.acceptedMask() == 0 || f.set.unsupported()) f.restart();
  return 0;
}
