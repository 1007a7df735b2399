// Synchronized outputs: collected from the vectors as they are pulled, put
// into the packet (or queued as SET_OUTPUTS for older cards), and settled
// from what the card reports in its status. Worker thread only.

#include "stream/sync_outputs.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "bxcore/io_api.h"
#include "controller/controller.h"
#include "controller/stream_worker.h"
#include "wire/frame_header.h"
#include "wire/motion_blocks.h"
#include "wire/motion_packet_fields.h"
#include "wire/refusal_codes.h"

namespace bxtarvik {

// One vector adds at most three entries in collectSyncOutputs (two card words and one ladder
// word), so room means space for three more, both in the packet and on the card. The card's share
// is what it last reported pending, plus entries packed since that status, plus those collected
// now. The warning comes once per shortage; takeSyncOutputStatus arms it again.
bool StreamWorker::syncOutputsHaveRoom() {
  if (sync.entryCount + 3 > SyncOutputState::kEntriesPerPacket) return false;
  if (sync.cardPending + sync.sentSinceStatus + sync.entryCount + 3 > SyncOutputState::kCardPendingMax) {
    if (!sync.roomWarned) {
      sync.roomWarned = true;
      controller_.logWarn(
          27004, "M62/M63: the controller holds " + std::to_string(SyncOutputState::kCardPendingMax) +
                     " synchronized output changes waiting for their moves; motion waits for room");
    }
    return false;
  }
  return true;
}

int StreamWorker::cardOutputIndex(void* handle) const {
  for (const PointRef& p : controller_.ioPoints().outputs())
    if (p.handle == handle) return p.index;
  return -1;
}

// Looks up each coil path in turn and compares handles, since a handle does not carry its coil
// number. The handle passed in must not be null, or a lookup that finds nothing could count as a
// match; collectSyncOutputs rules that out first.
int StreamWorker::ladderCoilIndex(void* handle) const {
  BxIO* io = controller_.io();
  if (io == nullptr) return -1;
  for (int n = 0; n < 32; ++n) {
    char path[24];
    std::snprintf(path, sizeof path, "Ladder/CB%d", n);
    if (bxAPI_io_find_point_path(io, path, nullptr) == handle) return n;
  }
  return -1;
}

// One bit per M number keeps a program that repeats the same M62 from filling the log. The range
// check also keeps the shift within 32 bits.
void StreamWorker::warnMissingOutput(int n) {
  if (n < 0 || n >= 32 || (sync.warnedNumbers & (1u << n)) != 0) return;
  sync.warnedNumbers |= 1u << n;
  const std::string m = std::to_string(n);
  controller_.logWarn(
      27002, "M62/M63 P" + m + ": no enabled output has M# " + m +
                 " - nothing was switched. Check Enable on that output's row in the I/O configuration");
}

// Turns the M numbers a vector switches into changes tagged with that vector's number. Without the
// sync block they become one mask for SET_OUTPUTS; with it, card outputs and ladder coils become
// packet entries, and outputs found in neither place wait in a queue for the PC to switch.
void StreamWorker::collectSyncOutputs(const BxMotorOutput& record, uint32_t number) {
  BxIO* io = controller_.io();
  if (io == nullptr) return;
  if (!syncOutputs) {
    uint32_t mask = 0, values = 0;
    for (int n = 0; n < 32; ++n) {
      if ((record.synced_mask & (1u << n)) == 0) continue;
      void* handle = bxAPI_io_output_handle_num(io, n);
      if (handle == nullptr) {
        warnMissingOutput(n);
        continue;
      }
      const int card = cardOutputIndex(handle);
      // This form has a single 32-bit mask, so it can carry card outputs 0 to 31 only.
      if (card < 0 || card > 31) continue;
      // The M number selects the bit in the record, the card index the bit sent: M number 3 wired
      // to card output 5 reads bit 3 and sets mask 0x20.
      mask |= 1u << card;
      if ((record.synced_values & (1u << n)) != 0) values |= 1u << card;
    }
    if (mask != 0 && sync.oldCount < static_cast<int>(sync.oldChanges.size()))
      sync.oldChanges[static_cast<size_t>(sync.oldCount++)] = OldFirmwareChange{number, mask, values};
    return;
  }
  uint64_t cardMask = 0, cardValues = 0;
  uint32_t ladderMask = 0, ladderValues = 0;
  for (int n = 0; n < 32; ++n) {
    if ((record.synced_mask & (1u << n)) == 0) continue;
    const bool on = (record.synced_values & (1u << n)) != 0;
    void* handle = bxAPI_io_output_handle_num(io, n);
    if (handle == nullptr) {
      warnMissingOutput(n);
      continue;
    }
    const int card = cardOutputIndex(handle);
    // The ladder is searched only when the card has no such output, which spares up to 32 path
    // lookups.
    const int ladder = card < 0 ? ladderCoilIndex(handle) : -1;
    if (card >= 0 && card < 64) {
      cardMask |= uint64_t{1} << card;
      if (on) cardValues |= uint64_t{1} << card;
    } else if (ladder >= 0) {
      ladderMask |= 1u << ladder;
      if (on) ladderValues |= 1u << ladder;
    } else {
      if (sync.pcCount == SyncOutputState::kPcQueue) {
        // Full: the oldest switches now rather than never.
        const PcSwitchedOutput& front = sync.pc[static_cast<size_t>(sync.pcFirst)];
        bxAPI_io_write(front.handle, front.value);
        sync.pcFirst = (sync.pcFirst + 1) % SyncOutputState::kPcQueue;
        --sync.pcCount;
      }
      // The queue is a ring: pcFirst is the oldest entry and the next free slot lies pcCount
      // further on, wrapped at kPcQueue. Entries stay in the order their vectors were pulled,
      // which the loop in takeSyncOutputStatus relies on.
      sync.pc[static_cast<size_t>((sync.pcFirst + sync.pcCount) % SyncOutputState::kPcQueue)] =
          PcSwitchedOutput{number, handle, on ? 1.0 : 0.0};
      ++sync.pcCount;
      bool warned = false;
      for (int i = 0; i < sync.warnedHandleCount; ++i)
        warned |= sync.warnedHandles[static_cast<size_t>(i)] == handle;
      if (!warned) {
        if (sync.warnedHandleCount < SyncOutputState::kWarnedHandles)
          sync.warnedHandles[static_cast<size_t>(sync.warnedHandleCount++)] = handle;
        controller_.logWarn(27005,
                            "M62/M63 P" + std::to_string(n) +
                                ": this output is not on the controller, so the PC switches it when the "
                                "move gets there - up to one status period late");
      }
    }
  }
  // An empty mask takes no entry, so a vector costs between zero and three. Kind 0 addresses card
  // outputs and kind 1 ladder coils; card output 37, for example, becomes kind 0, word 1, bit 5.
  auto add = [&](uint16_t kind, uint16_t word, uint32_t mask, uint32_t values) {
    if (mask == 0 || sync.entryCount >= SyncOutputState::kEntriesPerPacket) return;
    sync.entries[static_cast<size_t>(sync.entryCount++)] = SyncOutputChange{number, kind, word, mask, values};
  };
  add(0, 0, static_cast<uint32_t>(cardMask), static_cast<uint32_t>(cardValues));
  add(0, 1, static_cast<uint32_t>(cardMask >> 32), static_cast<uint32_t>(cardValues >> 32));
  add(1, 0, ladderMask, ladderValues);
}

// Returns the packet's new length, or the old one when nothing was added. The block starts on a
// four-byte boundary (length 61 gives position 64), and the size is checked before a byte is
// written, so the buffer is never overrun.
int StreamWorker::appendSyncOutputs(uint8_t* buffer, int length) {
  const int entries = sync.entryCount;
  if (entries == 0) return length;
  const int pos = (length + 3) & ~3;
  const int end = pos + syncOutputsBlockBytes(entries);
  if (end > kPacketBytes) {
    controller_.logError(21018,
                         "M62/M63: " + std::to_string(entries) +
                             " synchronized output change(s) did not fit the motion packet and were lost. "
                             "This is a driver bug.");
    return length;
  }
  encodeSyncOutputsBlock(sync.entries.data(), entries, buffer + pos);
  setBlockOffset(buffer, PacketBlock::kSyncOutputs, pos);
  // Until the next status reports them, syncOutputsHaveRoom has to count these entries as held by
  // the card.
  sync.sentSinceStatus += entries;
  return end;
}

// The list is emptied either way: with sent false the changes are discarded, not kept for a later
// packet.
void StreamWorker::sendQueuedSetOutputs(bool sent) {
  if (sent) {
    for (int i = 0; i < sync.oldCount; ++i) {
      const OldFirmwareChange& c = sync.oldChanges[static_cast<size_t>(i)];
      uint8_t message[kSetOutputsBytes];
      encodeSetOutputs(c, message);
      controller_.cardSocket().sendTo(message, sizeof message, controller_.cardPeer());
    }
  }
  sync.oldCount = 0;
}

// Settles the driver's view from one status: copies the card's switched outputs to their I/O
// points, restarts the room count from the card's own figure, logs refusals and switches the PC's
// outputs whose vectors have run.
void StreamWorker::takeSyncOutputStatus(const SystemStatus& s) {
  if (s.syncOutputs != 0) {
    const uint64_t state = static_cast<uint64_t>(s.outputs[0]) | (static_cast<uint64_t>(s.outputs[1]) << 32);
    for (const PointRef& p : controller_.ioPoints().outputs()) {
      // Only outputs flagged in syncOutputs are written; the others keep the value their I/O point
      // has.
      if (p.index < 0 || p.index > 63 || ((s.syncOutputs >> p.index) & 1u) == 0) continue;
      bxAPI_io_write(p.handle, ((state >> p.index) & 1u) != 0 ? 1.0 : 0.0);
    }
  }
  sync.cardPending = s.syncPending;
  sync.sentSinceStatus = 0;
  if (sync.cardPending + 3 <= 64) sync.roomWarned = false;
  if (s.syncRefused != sync.lastRefused) {
    // The refusal counter is compared modulo 65536, so a wrap still gives the right count: from
    // 65535 to 1 makes 2.
    const uint16_t d = static_cast<uint16_t>(s.syncRefused - sync.lastRefused);
    sync.lastRefused = s.syncRefused;
    controller_.logError(27003, "M62/M63: the controller refused " + std::to_string(d) +
                                    " synchronized output change(s); those outputs did not switch");
  }
  const int32_t executed = s.executedVector;
  // An executed number behind the last one means the numbering began again, so the queued vector
  // numbers no longer apply. The signed difference tells this from a wrap: 500 to 3 gives -497 and
  // clears the queue, 0xFFFFFFFF to 0 gives 1 and does not.
  if (static_cast<int32_t>(static_cast<uint32_t>(executed) - static_cast<uint32_t>(sync.lastExecuted)) < 0)
    sync.clearPc();
  sync.lastExecuted = executed;
  while (sync.pcCount > 0) {
    const PcSwitchedOutput& front = sync.pc[static_cast<size_t>(sync.pcFirst)];
    // Stops at the first vector not yet run: with 120 executed, an entry for 118 is switched and
    // one for 121 stays, with those behind it.
    if (static_cast<int32_t>(static_cast<uint32_t>(executed) - front.vector) < 0) break;
    bxAPI_io_write(front.handle, front.value);
    sync.pcFirst = (sync.pcFirst + 1) % SyncOutputState::kPcQueue;
    --sync.pcCount;
  }
}

}  // namespace bxtarvik
