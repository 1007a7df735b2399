/*
 * Finds cards by broadcasting an identify request from the usable adapters and gathering replies
 * until the time is up. discover opens the sockets, polls them in turn and turns a new reply into
 * a DiscoveredBoard through toRecord, which also looks up the board's name and probes the card's
 * lock file for a holder. The exported function runs this on the system clock.
 */
#include "link/discovery.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bx_driver.h"
#include "link/board_catalogue.h"
#include "link/controller_lock.h"
#include "link/udp_socket.h"
#include "platform/clock.h"
#include "wire/message_ids.h"

namespace {

// size must be at least 1, since size - 1 would wrap at 0. Longer text is cut: a field of 16 bytes
// takes 15 characters and the terminator.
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

int discover(DiscoveredBoard* entries, int max, int timeoutMs, bx::platform::Clock& clock) {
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
  // With no socket that sent the request no reply can come, so the wait is skipped.
  if (sockets.empty()) return 0;

  std::vector<DiscoveredBoard> found;
  const int64_t deadline = clock.nowNs() + static_cast<int64_t>(timeoutMs) * 1'000'000;
  uint8_t buffer[kMaxDatagram];
  // Runs for the whole time even after a reply, since the number of cards is not known beforehand.
  while (clock.nowNs() < deadline) {
    bool any = false;
    for (auto& socket : sockets) {
      UdpPeer from;
      const int n = socket->tryRecvFrom(buffer, sizeof buffer, &from);
      if (n <= 0) continue;
      any = true;
      const IdentifyKind kind = classifyIdentifyReply(buffer, static_cast<size_t>(n));
      if (kind != IdentifyKind::Card && kind != IdentifyKind::Bootloader) continue;
      const IdentifyReply reply = parseIdentifyReply(buffer, static_cast<size_t>(n), from.address_text());
      // A card reached through two adapters may answer twice; serial and address must both match
      // for a reply to count as a repeat.
      const bool known = std::any_of(found.begin(), found.end(), [&](const DiscoveredBoard& b) {
        return b.serial == reply.serial && reply.address == b.address;
      });
      if (!known) found.push_back(toRecord(reply));
    }
    if (!any) clock.sleepMs(5);
  }
  if (entries != nullptr && max > 0) {
    const size_t n = std::min(found.size(), static_cast<size_t>(max));
    std::copy(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n), entries);
  }
  // Counts the cards found, not those copied: with 5 found and max 3, entries gets 3 and the
  // result is 5.
  return static_cast<int>(found.size());
}

}  // namespace

extern "C" BX_DRIVER_API int bx_tarvik_discover(DiscoveredBoard* entries, int max, int timeoutMs) {
  // Exceptions must not cross the C interface; a failure gives 0, the same as no card found.
  try {
    return discover(entries, max, timeoutMs, bx::platform::systemClock());
  } catch (...) {
    return 0;
  }
}
