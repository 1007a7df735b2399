#include "link/discovery.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bx_driver.h"
#include "link/board_catalogue.h"
#include "link/card_protocol.h"
#include "link/controller_lock.h"
#include "link/udp_socket.h"
#include "platform/clock.h"

namespace bxtarvik {

void buildIdentifyRequest(uint8_t (&request)[kIdentifyRequestSize]) {
  std::memset(request, 0, sizeof request);
  putHeader(request, msg::IDENTIFY);
}

IdentifyKind classifyIdentifyReply(const uint8_t* data, size_t length) {
  if (data == nullptr || length < 8 || getU32(data) != FRAME_MAGIC) return IdentifyKind::NotIdentify;
  const uint32_t idWord = getU32(data + 4);
  if ((idWord & ~REPLY_BIT) != msg::IDENTIFY) return IdentifyKind::NotIdentify;
  if ((idWord & REPLY_BIT) == 0 || length < 32) return IdentifyKind::Incomplete;
  if (data[30] == 0xAA && data[31] == 0x55) return IdentifyKind::Bootloader;
  if (getU32(data + 8) == 0 || getU16(data + 14) == 0) return IdentifyKind::Incomplete;
  return IdentifyKind::Card;
}

IdentifyReply parseIdentifyReply(const uint8_t* data, size_t length, const std::string& senderAddress) {
  IdentifyReply r;
  if (length < 32) return r;
  // The address field holds the first octet in byte 8.
  r.fieldAddress = (static_cast<uint32_t>(data[8]) << 24) | (static_cast<uint32_t>(data[9]) << 16) |
                   (static_cast<uint32_t>(data[10]) << 8) | data[11];
  r.firmware = getU16(data + 12);
  r.boardId = getU16(data + 14);
  r.serial = getU32(data + 16);
  r.word20 = getU16(data + 20);
  r.fpga = getU16(data + 22);
  r.bootloader = data[30] == 0xAA && data[31] == 0x55;
  r.generation = r.bootloader ? 0 : data[31];
  r.address = !senderAddress.empty() ? senderAddress : bx::platform::format_ipv4(r.fieldAddress);
  return r;
}

}  // namespace bxtarvik

namespace {

void copyText(char* out, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

DiscoveredBoard toRecord(const bxtarvik::IdentifyReply& r) {
  DiscoveredBoard b;
  std::memset(&b, 0, sizeof b);
  copyText(b.address, sizeof b.address, r.address);
  b.serial = r.serial;
  b.boardId = r.boardId;
  b.firmware = r.firmware;
  b.fpga = r.fpga;
  b.bootloader = r.bootloader ? 1 : 0;
  b.boardKnown = bxtarvik::boardById(r.boardId) != nullptr ? 1 : 0;
  copyText(b.boardName, sizeof b.boardName, bxtarvik::boardNameWithAlias(r.boardId));
  std::string owner;
  if (bxtarvik::isControllerLocked(r.address, &owner)) {
    b.inUse = 1;
    copyText(b.owner, sizeof b.owner, owner);
  }
  return b;
}

int discover(DiscoveredBoard* entries, int max, int timeoutMs) {
  using namespace bxtarvik;
  timeoutMs = std::clamp(timeoutMs, 50, 5000);
  std::vector<AdapterAddress> adapters;
  listAdapters(adapters);
  std::vector<std::unique_ptr<UdpSocket>> sockets;
  uint8_t request[kIdentifyRequestSize];
  buildIdentifyRequest(request);
  for (const AdapterAddress& adapter : adapters) {
    if (adapter.address == "127.0.0.1") continue;
    auto socket = std::make_unique<UdpSocket>();
    if (!socket->open(adapter.address, 0)) continue;
    socket->setBroadcast(true);
    if (socket->sendTo(request, sizeof request, adapter.broadcast, CARD_PORT))
      sockets.push_back(std::move(socket));
  }
  if (sockets.empty()) return 0;

  std::vector<DiscoveredBoard> found;
  const int64_t deadline = bx::platform::monotonic_ns() + static_cast<int64_t>(timeoutMs) * 1'000'000;
  uint8_t buffer[kMaxDatagram];
  while (bx::platform::monotonic_ns() < deadline) {
    bool any = false;
    for (auto& socket : sockets) {
      UdpPeer from;
      const int n = socket->tryRecvFrom(buffer, sizeof buffer, &from);
      if (n <= 0) continue;
      any = true;
      const IdentifyKind kind = classifyIdentifyReply(buffer, static_cast<size_t>(n));
      if (kind != IdentifyKind::Card && kind != IdentifyKind::Bootloader) continue;
      const IdentifyReply reply = parseIdentifyReply(buffer, static_cast<size_t>(n), from.address_text());
      const bool known = std::any_of(found.begin(), found.end(), [&](const DiscoveredBoard& b) {
        return b.serial == reply.serial && reply.address == b.address;
      });
      if (!known) found.push_back(toRecord(reply));
    }
    if (!any) bx::platform::sleep_ms(5);
  }
  if (entries != nullptr && max > 0) {
    const size_t n = std::min(found.size(), static_cast<size_t>(max));
    std::copy(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n), entries);
  }
  return static_cast<int>(found.size());
}

}  // namespace

extern "C" BX_DRIVER_API int bx_tarvik_discover(DiscoveredBoard* entries, int max, int timeoutMs) {
  try {
    return discover(entries, max, timeoutMs);
  } catch (...) {
    return 0;
  }
}
