#pragma once
// The simulated card's bootloader: what a download has brought so far, the
// image in its flash, a restart in progress, and the faults a test injects.
// Kept across a power cycle (the flash survives it).

#include <array>
#include <cstdint>
#include <vector>

#include "platform/udp_socket.h"

namespace bx::simcard {

// Faults of the bootloader a test asks for (0 / -1 / false: none).
struct BootloaderKnobs {
  uint32_t drop_reply_of = 0;    // the answer to this write packet (sequence number) is lost, once
  uint32_t silent_after = 0;     // after answering this write packet the card answers nothing more
  int64_t corrupt_byte = -1;     // this byte of the flash reads back changed after a download
  bool drop_end_reply = false;   // BL_END is taken, its answer lost (once)
  bool never_enter = false;      // ENTER_BOOTLOADER is answered, the card stays in its application
  uint16_t restart_version = 0;  // the application comes back with this version, not the written one
  double restart_scale = 1.0;    // restart times are scaled by this factor
};

struct BootloaderState {
  BootloaderKnobs knobs;

  // A restart: deaf and silent until restart_until_tick, then in the
  // bootloader or the application.
  bool restarting = false;
  int64_t restart_until_tick = 0;
  bool restart_into_bootloader = false;
  bool silent = false;  // silent_after was reached

  // The download in progress.
  bool started = false;
  bool protected_download = false;
  uint32_t expected_words = 0;  // plain: announced by BL_START
  uint32_t expected_checksum = 0;
  uint32_t next_sequence = 1;
  std::vector<uint8_t> incoming;      // payload bytes as received
  std::array<uint8_t, 160> header{};  // protected: the container header
  uint32_t header_payload_size = 0;

  // BL_PROT_END is answered once the signature check is over.
  bool end_pending = false;
  int64_t end_due_tick = 0;
  platform::UdpPeer end_to;

  // What the flash holds.
  std::vector<uint8_t> flash;
  bool written = false;
  uint16_t written_version = 0;

  uint32_t enters = 0;  // ENTER_BOOTLOADER requests taken
  uint32_t runs = 0;    // BL_RUN_APPLICATION requests taken
};

}  // namespace bx::simcard
