// The card's bootloader: ENTER_BOOTLOADER in the application restarts the
// card into it (silent for the restart time, no status stream); there it
// answers IDENTIFY, BL_KEY_PAGE, a plain download (BL_START, BL_WRITE,
// BL_END, BL_READ_BACK) or a protected one (BL_PROT_START, BL_PROT_WRITE,
// BL_PROT_END after its signature check) and BL_RUN_APPLICATION, which
// restarts the card into the application with the written version.

#include <algorithm>
#include <cmath>
#include <utility>

#include "card_core.h"
#include "firmware_codec.h"
#include "wire.h"

namespace bx::simcard {
namespace {

namespace bl {
// Ids compared with the low 16 bits of a request's id word. Replies carry the same id with
// kReplyBit added.
constexpr uint16_t kEnter = 0x90A9;
constexpr uint16_t kKeyPage = 0x9126;
constexpr uint16_t kStart = 0x9094;
constexpr uint16_t kWrite = 0x9097;
constexpr uint16_t kEnd = 0x9099;
constexpr uint16_t kReadBack = 0x909C;
constexpr uint16_t kProtStart = 0x9127;
constexpr uint16_t kProtWrite = 0x9128;
constexpr uint16_t kProtEnd = 0x9129;
constexpr uint16_t kRunApplication = 0x90A4;
}  // namespace bl

namespace blcode {
// Codes the bootloader puts at byte 8 of a refusal. A conformance violation is separate: it is
// only counted, and the request may still be taken.
constexpr uint32_t kCannotStart = 110;
constexpr uint32_t kNoGoodStart = 112;
constexpr uint32_t kTooBig = 114;
constexpr uint32_t kChecksum = 116;
constexpr uint32_t kCount = 117;
constexpr uint32_t kOutOfOrder = 120;
constexpr uint32_t kReadBackTooLong = 151;
constexpr uint32_t kNoKeyPage = 22017;
constexpr uint32_t kNotProtected = 22018;
constexpr uint32_t kOtherBoard = 22019;
constexpr uint32_t kOtherKey = 22020;
constexpr uint32_t kBadSize = 22021;
constexpr uint32_t kProtectedCount = 22022;
constexpr uint32_t kSignature = 22023;
constexpr uint32_t kProtectedOnly = 22026;
constexpr uint32_t kNoReadBack = 22027;
}  // namespace blcode

// In bytes, for both kinds of download. BL_START announces 16-bit words, so its limit is 225000
// words.
constexpr size_t kMaxPayload = 450000;

// The reference stays valid across CardCore::reboot, which moves the bootloader's state back into
// the same place.
BootloaderState& boot(CardCore& card) { return card.state().boot; }

// Such a card refuses BL_START and BL_READ_BACK. A key page with word20 at 0x300 counts, one at
// 0x301 does not, and that card takes both kinds of download.
bool protected_controller(const SimCardConfig& c) { return c.key_page && c.word20 < 0x301; }

// Only starts the restart: CardCore::receive drops every datagram while restarting is set, and
// bootloader_tick ends it and switches the mode.
void begin_restart(CardCore& card, bool into_bootloader) {
  // The reboot keeps the bootloader's state, so a half-finished download and a pending end answer
  // must be cleared by hand below.
  card.reboot();  // the session, the drive and every downloaded record go
  BootloaderState& b = boot(card);
  b.restarting = true;
  b.restart_into_bootloader = into_bootloader;
  b.restart_until_tick = card.tick() + card.ticks_for_ms(card.config().restart_ms * b.knobs.restart_scale);
  b.started = false;
  b.end_pending = false;
}

// The application answers the bootloader's messages as any unknown one.
bool in_bootloader(CardCore& card, const Datagram& d) {
  if (card.config().bootloader) return true;
  card.refuse(d, code::kUnknownMessage);
  return false;
}

// A reply without the error bit. With code 0 it has the same bytes as an acknowledgement.
void answer_code(CardCore& card, const Datagram& d, uint32_t code) {
  uint8_t out[12] = {};
  put_u32(out + 8, code);
  card.reply(d, out, sizeof out);
}

// Acknowledges first and restarts after, so the host gets its answer before the card goes deaf.
// With never_enter set the request is answered but not counted in enters.
void on_enter(CardCore& card, const Datagram& d) {
  if (card.config().bootloader) return;
  if (!card.check_length(d, 12)) return;
  card.check_zero(d, 8, 12, "word 8");
  card.acknowledge(d);
  if (boot(card).knobs.never_enter) return;
  ++boot(card).enters;
  begin_restart(card, true);
}

// Without a key page both words are 0, so the key id is not reported on its own.
void on_key_page(CardCore& card, const Datagram& d) {
  if (!in_bootloader(card, d) || !card.check_length(d, 12)) return;
  uint8_t out[32] = {};
  put_u32(out + 8, card.config().key_page ? 1u : 0u);
  put_u32(out + 12, card.config().key_page ? card.config().key_id : 0u);
  card.reply(d, out, sizeof out);
}

// Opens a plain download. A refusal returns before any field changes, so a download already open
// stays as it was.
void on_start(CardCore& card, const Datagram& d) {
  if (!in_bootloader(card, d) || !card.check_length(d, 32)) return;
  card.check_zero(d, 24, 32, "reserved");
  const SimCardConfig& c = card.config();
  BootloaderState& b = boot(card);
  if (protected_controller(c)) {
    card.refuse(d, blcode::kProtectedOnly);
    return;
  }
  const uint32_t key = get_u32(d.data + 8);
  const uint32_t words = get_u32(d.data + 12);
  const uint32_t day = get_u32(d.data + 20);
  // A configured programming key replaces the one built in for the board. When neither gives a
  // key, wanted is 0 and every start is refused, even one that sends 0.
  const uint32_t wanted = c.programming_key != 0 ? c.programming_key : built_in_programming_key(c.board_id);
  // The product is taken in 64 bits: 0x80000001 words would wrap to 2 bytes in 32 bits and pass
  // the size limit.
  if (key != wanted || wanted == 0 || words == 0 || 2ull * words > kMaxPayload || day < 10 || day > 8191) {
    card.refuse(d, blcode::kCannotStart);
    return;
  }
  b.started = true;
  b.protected_download = false;
  b.expected_words = words;
  b.expected_checksum = get_u32(d.data + 16);
  b.next_sequence = 1;
  b.incoming.clear();
  card.acknowledge(d);
}

// The sequence rule of both kinds of write: the next packet, or 120.
bool take_packet(CardCore& card, const Datagram& d, uint32_t sequence) {
  // The number moves on only for a packet that is taken. If the answer to packet 5 is lost and the
  // host sends 5 again, next_sequence is already 6, so the repeat gets 120 and its data is not
  // added twice.
  BootloaderState& b = boot(card);
  if (sequence != b.next_sequence) {
    card.refuse(d, blcode::kOutOfOrder);
    return false;
  }
  ++b.next_sequence;
  return true;
}

// Called after the data is stored, so a dropped answer loses the reply and not the packet.
// Sequences start at 1, so a drop_reply_of of 0 matches nothing.
void answer_packet(CardCore& card, const Datagram& d, uint32_t sequence, bool protected_kind) {
  BootloaderState& b = boot(card);
  if (b.knobs.drop_reply_of == sequence) {
    b.knobs.drop_reply_of = 0;  // lost once
  } else if (protected_kind) {
    answer_code(card, d, 0);
  } else {
    card.acknowledge(d);
  }
  // Set after the answer, so the packet that reaches the limit is still answered and the next
  // datagram is the first to be ignored.
  if (b.knobs.silent_after != 0 && sequence >= b.knobs.silent_after) b.silent = true;
}

// Plain packets have a fixed length of 528 bytes: a 16-byte head and room for 256 words, with 0xFF
// behind shorter data.
void on_bootloader_write(CardCore& card, const Datagram& d) {
  if (!in_bootloader(card, d) || !card.check_length(d, 528)) return;
  BootloaderState& b = boot(card);
  if (!b.started || b.protected_download) {
    card.refuse(d, blcode::kNoGoodStart);
    return;
  }
  const uint32_t sequence = get_u32(d.data + 8);
  const uint32_t words = get_u32(d.data + 12);
  if (words == 0 || words > 256) {
    card.refuse(d, blcode::kTooBig);
    return;
  }
  // With 100 words the padding runs from byte 216 to 527. Bad padding counts one violation per
  // packet, and the packet is still taken.
  for (size_t i = 16 + 2 * static_cast<size_t>(words); i < 528; ++i) {
    if (d.data[i] != 0xFF) {
      card.violation("BL_WRITE: the bytes behind the data are not 0xFF");
      break;
    }
  }
  // Comes after the size checks, so a packet refused for its word count does not use up its
  // sequence number.
  if (!take_packet(card, d, sequence)) return;
  b.incoming.insert(b.incoming.end(), d.data + 16, d.data + 16 + 2 * static_cast<size_t>(words));
  answer_packet(card, d, sequence, false);
}

// Replaces the whole flash with the received bytes and closes the download, so later writes need a
// new start. The version reaches the configuration only when a restart into the application ends.
void store(CardCore& card, uint16_t version) {
  BootloaderState& b = boot(card);
  b.flash = b.incoming;
  // Applied after the checksum or signature check has passed, so the download succeeds and only a
  // read-back shows the changed byte.
  if (b.knobs.corrupt_byte >= 0 && static_cast<size_t>(b.knobs.corrupt_byte) < b.flash.size())
    b.flash[static_cast<size_t>(b.knobs.corrupt_byte)] ^= 0x5A;
  b.written = true;
  b.written_version = version;
  b.started = false;
}

// A wrong byte count or checksum closes the download, and the host must begin again with BL_START.
// The flash is touched only once both match.
void on_end(CardCore& card, const Datagram& d) {
  if (!in_bootloader(card, d) || !card.check_length(d, 12)) return;
  BootloaderState& b = boot(card);
  if (!b.started || b.protected_download) {
    card.refuse(d, blcode::kNoGoodStart);
    return;
  }
  const uint32_t version = get_u32(d.data + 8);
  if (version > 0xFFFF) card.violation("BL_END: the version word has bits above 16");
  if (b.incoming.size() != 2ull * b.expected_words) {
    b.started = false;
    card.refuse(d, blcode::kCount);
    return;
  }
  if (plain_checksum(b.incoming.data(), b.incoming.size()) != b.expected_checksum) {
    b.started = false;
    card.refuse(d, blcode::kChecksum);
    return;
  }
  store(card, static_cast<uint16_t>(version));
  // The image is already stored here. A host that repeats BL_END after the lost answer is refused
  // with 112, because store closed the download.
  if (std::exchange(boot(card).knobs.drop_end_reply, false)) return;
  card.acknowledge(d);
}

// Offset and count are in 16-bit words: offset 10 with count 2 returns flash bytes 20 to 23.
void on_read_back(CardCore& card, const Datagram& d) {
  if (!in_bootloader(card, d) || !card.check_length(d, 32)) return;
  card.check_zero(d, 16, 32, "reserved");
  if (protected_controller(card.config())) {
    card.refuse(d, blcode::kNoReadBack);
    return;
  }
  const uint32_t offset = get_u32(d.data + 8);
  const uint32_t count = get_u32(d.data + 12);
  if (count > 256) {
    card.refuse(d, blcode::kReadBackTooLong);
    return;
  }
  const std::vector<uint8_t>& flash = boot(card).flash;
  uint8_t out[16 + 512];
  // Bytes past the end of the image, or the whole answer before any download, read as 0xFF.
  std::fill(std::begin(out), std::end(out), 0xFF);
  put_u32(out + 8, offset);
  put_u32(out + 12, count);
  for (size_t i = 0; i < 2 * static_cast<size_t>(count); ++i) {
    const size_t at = 2 * static_cast<size_t>(offset) + i;
    if (at < flash.size()) out[16 + i] = flash[at];
  }
  // The answer is only as long as the data asked for. A count of 0 gives the 16-byte head alone.
  card.reply(d, out, 16 + 2 * static_cast<size_t>(count));
}

// Opens a protected download from the 160-byte container header at byte 16. The header is kept
// because the end check still needs its version at byte 8 and its checksum at byte 24.
void on_prot_start(CardCore& card, const Datagram& d) {
  if (!in_bootloader(card, d) || !card.check_length(d, 176)) return;
  card.check_zero(d, 8, 12, "word 8");
  if (get_u32(d.data + 12) != 80) card.violation("BL_PROT_START: word 12 is not 80");
  const SimCardConfig& c = card.config();
  const uint8_t* h = d.data + 16;
  const uint16_t board = get_u16(h + 6);
  const uint32_t size = get_u32(h + 16);
  // The first failing test picks the code, so a header for another board is refused as such even
  // when its key or size is wrong too.
  uint32_t refusal = 0;
  if (!(h[0] == 'B' && h[1] == 'X' && h[2] == 'B' && h[3] == '1') || get_u16(h + 4) != 1) {
    refusal = blcode::kNotProtected;
  } else if (board != c.board_id && !(board == 0x5B20 && c.board_id == 0x5B10)) {
    refusal = blcode::kOtherBoard;
  } else if (!c.key_page) {
    refusal = blcode::kNoKeyPage;
  } else if (get_u32(h + 20) != c.key_id) {
    refusal = blcode::kOtherKey;
  } else if (size == 0 || size > kMaxPayload || size % 4 != 0) {
    refusal = blcode::kBadSize;
  }
  if (refusal != 0) {
    card.refuse(d, refusal);
    return;
  }
  BootloaderState& b = boot(card);
  b.started = true;
  b.protected_download = true;
  std::copy(h, h + 160, b.header.begin());
  b.header_payload_size = size;
  b.next_sequence = 1;
  b.incoming.clear();
  answer_code(card, d, 0);
}

void on_prot_write(CardCore& card, const Datagram& d) {
  if (!in_bootloader(card, d)) return;
  BootloaderState& b = boot(card);
  // Too short to hold the sequence and word count read below, so it is counted and gets no answer.
  if (d.size < 16) {
    card.violation("BL_PROT_WRITE shorter than its 16-byte head");
    return;
  }
  if (!b.started || !b.protected_download) {
    card.refuse(d, 22025);
    return;
  }
  const uint32_t sequence = get_u32(d.data + 8);
  const uint32_t words = get_u32(d.data + 12);
  // Protected packets carry no padding: 100 words must come as exactly 216 bytes.
  if (words == 0 || words > 256 || d.size != 16 + 2 * static_cast<size_t>(words)) {
    card.violation("BL_PROT_WRITE: its length does not match its word count");
    card.refuse(d, blcode::kTooBig);
    return;
  }
  if (!take_packet(card, d, sequence)) return;
  b.incoming.insert(b.incoming.end(), d.data + 16, d.data + d.size);
  answer_packet(card, d, sequence, true);
}

// Checks the byte count at once, but leaves the signature answer to bootloader_tick, signature_ms
// later.
void on_prot_end(CardCore& card, const Datagram& d) {
  if (!in_bootloader(card, d) || !card.check_length(d, 12)) return;
  BootloaderState& b = boot(card);
  if (!b.started || !b.protected_download) {
    card.refuse(d, 22025);
    return;
  }
  if (b.incoming.size() != b.header_payload_size) {
    b.started = false;
    card.refuse(d, blcode::kProtectedCount);
    return;
  }
  b.end_pending = true;
  // From when the request arrived: the card's ticks may trail the clock by a pass.
  const int64_t arrived_ns = card.journal().empty() ? 0 : card.journal().back().time_ns;
  // Rounded up and not earlier than the current tick: at 1000 Hz an arrival at 12.3 ms counts as
  // tick 13, even if the card has only reached tick 11.
  const int64_t arrived_tick = std::max<int64_t>(
      card.tick(), static_cast<int64_t>(std::ceil(arrived_ns * card.config().servo_hz / 1e9)));
  b.end_due_tick = arrived_tick + card.ticks_for_ms(card.config().signature_ms);
  // The request is gone when the answer falls due, so its sender is kept.
  b.end_to = d.from;
}

// The delayed answer to BL_PROT_END, and the end of a restart.
void bootloader_tick(CardCore& card) {
  // Runs as a tick hook, so it keeps working while receive is dropping datagrams. begin_restart
  // clears end_pending, so no end answer goes out during a restart.
  BootloaderState& b = boot(card);
  if (b.end_pending && card.tick() >= b.end_due_tick) {
    b.end_pending = false;
    uint8_t out[12] = {};
    put_u32(out, kFrameMagic);
    // The check compares the CRC-32 of the received payload with the word at header byte 24. A
    // mismatch closes the download and leaves the flash as it was.
    if (crc32_of(b.incoming.data(), b.incoming.size()) != get_u32(b.header.data() + 24)) {
      b.started = false;
      put_u32(out + 4, bl::kProtEnd | kReplyBit | kErrorBit);
      put_u32(out + 8, blcode::kSignature);
    } else {
      store(card, get_u16(b.header.data() + 8));
      put_u32(out + 4, bl::kProtEnd | kReplyBit);
    }
    // Being silent stops only incoming datagrams in receive, so an answer sent from a tick has to
    // test it here.
    if (!b.silent) card.send(b.end_to, out, sizeof out);
  }
  if (b.restarting && card.tick() >= b.restart_until_tick) {
    b.restarting = false;
    SimCardConfig& c = card.config();
    c.bootloader = b.restart_into_bootloader;
    // Without a written image the application comes back with the firmware version it had.
    if (!c.bootloader && b.written)
      c.firmware = b.knobs.restart_version != 0 ? b.knobs.restart_version : b.written_version;
  }
}

// Needs no finished download: the guard word is the only condition, and a wrong one leaves the
// card in its bootloader.
void on_run_application(CardCore& card, const Datagram& d) {
  if (!in_bootloader(card, d) || !card.check_length(d, 32)) return;
  card.check_zero(d, 12, 32, "reserved");
  if (get_u32(d.data + 8) != card.config().bootloader_guard) {
    card.violation("BL_RUN_APPLICATION: wrong guard word");
    card.refuse(d, blcode::kCannotStart);
    return;
  }
  card.acknowledge(d);
  ++boot(card).runs;
  begin_restart(card, false);
}

}  // namespace

// CardCore::receive drops other ids without an answer while the bootloader runs. ENTER_BOOTLOADER
// is not listed, so repeating it there brings no reply.
bool bootloader_speaks(uint16_t id) {
  switch (id) {
    case msg::kIdentify:
    case bl::kKeyPage:
    case bl::kStart:
    case bl::kWrite:
    case bl::kEnd:
    case bl::kReadBack:
    case bl::kProtStart:
    case bl::kProtWrite:
    case bl::kProtEnd:
    case bl::kRunApplication:
      return true;
    default:
      return false;
  }
}

// None of these needs a session, because the restart into the bootloader drops it. The handlers
// stay registered in the application too, where in_bootloader refuses them as unknown.
void register_bootloader_area(CardCore& card) {
  card.add_handler(bl::kEnter, "ENTER_BOOTLOADER", on_enter, false);
  card.add_handler(bl::kKeyPage, "BL_KEY_PAGE", on_key_page, false);
  card.add_handler(bl::kStart, "BL_START", on_start, false);
  card.add_handler(bl::kWrite, "BL_WRITE", on_bootloader_write, false);
  card.add_handler(bl::kEnd, "BL_END", on_end, false);
  card.add_handler(bl::kReadBack, "BL_READ_BACK", on_read_back, false);
  card.add_handler(bl::kProtStart, "BL_PROT_START", on_prot_start, false);
  card.add_handler(bl::kProtWrite, "BL_PROT_WRITE", on_prot_write, false);
  card.add_handler(bl::kProtEnd, "BL_PROT_END", on_prot_end, false);
  card.add_handler(bl::kRunApplication, "BL_RUN_APPLICATION", on_run_application, false);
  card.add_tick_hook(bootloader_tick);
}

}  // namespace bx::simcard
