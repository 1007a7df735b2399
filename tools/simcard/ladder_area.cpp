// The ladder engine: status polls with the request ring, register reads and
// acknowledged writes on older firmware, the exchange block and the register
// report of each status period on newer firmware.
//
// Choices of ours, where the card's side is open:
// - A firmware without a ladder (another board, or the refuse knob) refuses
//   every ladder message with code 100.
// - The ladder scans once per servo tick; a scan takes 37 us, and 90 us
//   every thousandth one (the longest scan).
// - Words keep the ladder's own type: a value written to an integer word is
//   rounded, to a float word narrowed, and reported back as such.
// - Register reads answer at most max_read_bytes per reply from the offset asked.

#include "ladder_area.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "wire.h"

namespace bx::simcard {
namespace {

constexpr uint16_t kLadderStatus = 0xB190;
constexpr uint16_t kLadderRead = 0xB18E;
constexpr uint16_t kLadderWrite = 0xB18F;
constexpr uint16_t kLadderWriteDouble = 0xB191;
constexpr uint16_t kLadderRegs = 0xB192;
constexpr uint32_t kAreaBits = 12;
constexpr uint32_t kAreaWords = 13;
constexpr int kBits = 32;
constexpr int kWords = 50;

LadderState& ladder(CardCore& card) { return card.state().ladder; }

bool ladder_board(uint16_t id) { return id == 0x5A50 || id == 0x5C55 || id == 0x5E70; }

// A value as a word of the ladder's type holds it.
double as_word(uint32_t type, double value) {
  if (type == 5) return value;
  if (type == 3) return static_cast<double>(static_cast<float>(value));
  // NaN would pass through the clamp below and reach the int32_t cast in put_word, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  // Halves round away from zero, so 2.5 becomes 3; 3e9 is held at 2147483647, which keeps the
  // later cast to int32_t in range.
  return std::clamp(std::round(value), -2147483648.0, 2147483647.0);
}

size_t word_bytes(uint32_t type) { return type == 5 ? 8 : 4; }

void put_word(uint8_t* p, uint32_t type, double value) {
  if (type == 5) {
    put_f64(p, value);
  } else if (type == 3) {
    put_f32(p, static_cast<float>(value));
  } else {
    put_i32(p, static_cast<int32_t>(value));
  }
}

// Index is the flat register number: 0-31 picks a bit, 32-81 a word, so 35 is words[3]. Nothing is
// checked here; callers must have ruled out negative and too large indexes.
void set_register(LadderState& l, int index, double value) {
  if (index < kBits) {
    const uint32_t bit = 1u << index;
    l.bits = value != 0 ? (l.bits | bit) : (l.bits & ~bit);
  } else {
    l.words[static_cast<size_t>(index - kBits)] = as_word(l.word_type, value);
  }
}

// True means the refusal has already been issued, so the handler must return without answering
// again.
bool refuse_without_ladder(CardCore& card, const Datagram& d) {
  if (card_has_ladder(card)) return false;
  card.refuse(d, ladder(card).refusal_code);
  return true;
}

void on_status(CardCore& card, const Datagram& d) {
  card.check_length(d, 12);
  card.check_zero(d, 8, 12, "word 8");
  if (refuse_without_ladder(card, d)) return;
  LadderState& l = ladder(card);
  // The clamp keeps the reply inside out. Fields are written at fixed offsets regardless, and a
  // smaller size just cuts off the tail.
  const size_t size = std::clamp<uint32_t>(l.status_bytes, 12, 1000);
  uint8_t out[1000] = {};
  put_u32(out + 8, l.running ? 1 : 0);
  put_u32(out + 12, l.ready ? 1 : 0);
  put_i32(out + 24, l.stop_reason);
  put_u32(out + 28, l.crash_address);
  put_u32(out + 32, l.scan_counter);
  put_u32(out + 36, l.last_scan_us);
  put_u32(out + 40, l.max_scan_us);
  put_u32(out + 44, l.request_counter);
  // Slots go out in ring order, not by age. With request_counter at 10 the newest request is
  // number 9, in slot 1, at byte 56.
  for (size_t i = 0; i < l.ring.size(); ++i) {
    put_u32(out + 48 + 8 * i, l.ring[i].type);
    put_u32(out + 52 + 8 * i, l.ring[i].argument);
  }
  if (size >= 760) {
    put_u32(out + 752, l.motors);
    put_u32(out + 756, l.contention);
  }
  ++l.counters.status_replies;
  card.reply(d, out, size);
}

// Builds the whole area as a byte image and then copies out the window asked for. Offset and count
// are therefore in bytes, and a read may begin or end in the middle of a word.
void on_read(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 24)) return;
  if (refuse_without_ladder(card, d)) return;
  LadderState& l = ladder(card);
  if (get_u32(d.data + 8) != 255) card.violation("LADDER_READ: word 8 is not 255");
  const uint32_t area = get_u32(d.data + 12);
  const uint32_t offset = get_u32(d.data + 16);
  const uint32_t count = get_u32(d.data + 20);
  // Sized for the widest word type: 50 doubles take 400 bytes, the other types 200.
  uint8_t image[kWords * 8] = {};
  size_t image_size = 0;
  if (area == kAreaBits) {
    put_u32(image, l.bits);
    image_size = 4;
  } else if (area == kAreaWords) {
    const size_t each = word_bytes(l.word_type);
    for (int k = 0; k < kWords; ++k) put_word(image + each * k, l.word_type, l.words[static_cast<size_t>(k)]);
    image_size = each * kWords;
  } else {
    card.violation("LADDER_READ: area " + std::to_string(area) + " is neither 12 nor 13");
    card.refuse(d, code::kConfigRange);
    return;
  }
  // An offset equal to the image size passes and yields a reply with the header and no data.
  // Rejecting larger ones keeps the subtraction below from wrapping.
  if (offset > image_size || count == 0) {
    card.violation("LADDER_READ: offset or count outside the area");
    card.refuse(d, code::kConfigRange);
    return;
  }
  // The smallest of the three wins: with double words, offset 300 and count 200, 100 bytes remain
  // and n is 100. The max with 1 keeps a zero or negative knob from becoming an empty or huge
  // size.
  const size_t n =
      std::min<size_t>({count, image_size - offset, static_cast<size_t>(std::max(l.max_read_bytes, 1))});
  uint8_t out[32 + kWords * 8] = {};
  put_u32(out + 12, area);
  put_u32(out + 16, offset);
  put_i32(out + 20, static_cast<int32_t>(n));
  put_u32(out + 24, area == kAreaWords ? l.word_type : 0);
  std::copy_n(image + offset, n, out + 32);
  ++l.counters.reads;
  card.reply(d, out, 32 + n);
}

// Common end of both write forms, taking the flat index. The register is set before the
// acknowledgement, so a read that follows it finds the new value.
void finish_write(CardCore& card, const Datagram& d, int index, double value) {
  LadderState& l = ladder(card);
  if (l.no_ack) {
    ++l.counters.writes_unanswered;
    return;
  }
  set_register(l, index, value);
  ++l.counters.writes;
  card.acknowledge(d);
}

void on_ladder_write(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 28)) return;
  if (refuse_without_ladder(card, d)) return;
  if (get_u32(d.data + 8) != 255) card.violation("LADDER_WRITE: word 8 is not 255");
  const uint32_t area = get_u32(d.data + 12);
  const uint32_t index = get_u32(d.data + 16);
  const uint32_t type = get_u32(d.data + 20);
  const uint32_t value = get_u32(d.data + 24);
  if (area == kAreaBits && index < kBits && type == 0 && value <= 1) {
    finish_write(card, d, static_cast<int>(index), value);
  } else if (area == kAreaWords && index < kWords && type == 2) {
    // The index counts within the area, so word 3 becomes register 35. The cast restores the sign:
    // 0xFFFFFFFF writes -1.
    finish_write(card, d, kBits + static_cast<int>(index), static_cast<int32_t>(value));
  } else {
    card.violation("LADDER_WRITE: area, index, type or value out of range");
    card.refuse(d, code::kConfigRange);
  }
}

void on_write_double(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 32)) return;
  if (refuse_without_ladder(card, d)) return;
  if (get_u32(d.data + 8) != 255) card.violation("LADDER_WRITE_DOUBLE: word 8 is not 255");
  const uint32_t index = get_u32(d.data + 16);
  if (get_u32(d.data + 12) != kAreaWords || index >= kWords || get_u32(d.data + 20) != 5) {
    card.violation("LADDER_WRITE_DOUBLE: area, index or type out of range");
    card.refuse(d, code::kConfigRange);
    return;
  }
  // The message carries a double, but the word keeps the ladder's type: 2.5 sent to an integer
  // ladder is stored as 3.
  finish_write(card, d, kBits + static_cast<int>(index), get_f64(d.data + 24));
}

// Runs as a tick hook. Once ladder_crash clears running, the counter and scan times freeze at
// their last values.
void scan(CardCore& card) {
  LadderState& l = ladder(card);
  if (!card_has_ladder(card) || !l.running) return;
  ++l.scan_counter;
  // The counter has already been raised, so the first long scan is number 1000; from then on
  // max_scan_us stays at 90.
  l.last_scan_us = l.scan_counter % 1000 == 0 ? 90 : 37;
  l.max_scan_us = std::max(l.max_scan_us, l.last_scan_us);
  // Repeated on each scan, so a host write to this register lasts until the next one. The default
  // of -1 fails the range test and turns this off.
  if (l.overwrite_register >= 0 && l.overwrite_register < kBits + kWords)
    set_register(l, l.overwrite_register, l.overwrite_value);
}

// The register report goes with every status period on newer firmware.
void send_registers(CardCore& card) {
  if (!card_has_ladder(card) || !card_exchanges_in_stream(card)) return;
  LadderState& l = ladder(card);
  uint8_t out[32 + kWords * 8] = {};
  put_u32(out, kFrameMagic);
  put_u32(out + 4, kLadderRegs);
  put_u32(out + 8, (l.regs_valid ? 1u : 0u) | (l.regs_take ? 2u : 0u));
  put_u32(out + 12, l.applied_sequence);
  put_u32(out + 16, l.bits);
  put_i32(out + 20, kWords);
  put_u32(out + 24, 0xFFFFFFFFu);
  // With the word before it this makes one set bit per ladder word: 32 there and 50 - 32 = 18
  // here, 0x3FFFF.
  put_u32(out + 28, (1u << (kWords - 32)) - 1u);
  // Words travel as doubles whatever word_type is, unlike in on_read; a double holds each 32-bit
  // integer or float exactly.
  for (int k = 0; k < kWords; ++k) put_f64(out + 32 + 8 * k, l.words[static_cast<size_t>(k)]);
  ++l.counters.regs_sent;
  card.send_to_host(out, sizeof out);
}

}  // namespace

// A crash does not change this answer, so a stopped ladder still replies to status polls, reads
// and writes.
bool card_has_ladder(const CardCore& card) {
  return ladder_board(card.config().board_id) && !card.state().ladder.refuse;
}

bool card_exchanges_in_stream(const CardCore& card) {
  return card.config().generation == 1 && card.config().firmware > 0x1003;
}

// The counter is the running total, not a slot number. Request 8 lands in slot 0 over request 0,
// so a host that falls more than eight behind loses the oldest.
void ladder_post_request(CardCore& card, uint32_t type, uint32_t argument) {
  LadderState& l = ladder(card);
  l.ring[l.request_counter % l.ring.size()] = LadderRequestSlot{type, argument};
  ++l.request_counter;
}

void ladder_crash(CardCore& card, uint32_t address) {
  LadderState& l = ladder(card);
  l.running = false;
  l.stop_reason = 3;
  l.crash_address = address;
}

double ladder_register(const CardCore& card, int index) {
  const LadderState& l = card.state().ladder;
  if (index < 0 || index >= kBits + kWords) return 0;
  if (index < kBits) return (l.bits >> index) & 1u;
  return l.words[static_cast<size_t>(index - kBits)];
}

void ladder_set_register(CardCore& card, int index, double value) {
  if (index >= 0 && index < kBits + kWords) set_register(ladder(card), index, value);
}

// Takes a block with its sequence at byte 8, its entry count at 12 and 12-byte entries from 16:
// kind, index, then a double. Violations are reported along the way, but a block is abandoned just
// for being too short or through drop_blocks.
void apply_ladder_exchange(CardCore& card, const uint8_t* b, size_t size) {
  LadderState& l = ladder(card);
  if (!card_exchanges_in_stream(card))
    card.violation("LADDER_EXCHANGE sent to firmware without the exchange");
  if (size < 16) return;
  const uint32_t sequence = get_u32(b + 8);
  const uint32_t n = get_u32(b + 12);
  if (n == 0) card.violation("LADDER_EXCHANGE without entries");
  if (n > 16) card.violation("LADDER_EXCHANGE holds " + std::to_string(n) + " entries, at most 16");
  // Sixteen entries need 16 + 192 = 208 bytes. This comes before the loop so that no entry is read
  // past the end of the block.
  if (16 + 12 * static_cast<size_t>(n) > size) return;
  // Returning here leaves applied_sequence as it was, so the register report shows that the block
  // was not taken.
  if (l.drop_blocks) {
    ++l.counters.blocks_dropped;
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = b + 16 + 12 * i;
    const uint16_t kind = get_u16(e);
    const uint16_t index = get_u16(e + 2);
    const double value = get_f64(e + 4);
    if (kind > 1 || (kind == 0 && index >= kBits) || (kind == 1 && index >= kWords)) {
      card.violation("LADDER_EXCHANGE: an entry of unknown kind or index");
      // A bad entry is skipped alone; the others still apply and the block's sequence still
      // counts.
      continue;
    }
    if (kind == 0 && value != 0.0 && value != 1.0)
      card.violation("LADDER_EXCHANGE: a bit entry neither 0 nor 1");
    if (!l.ignore_entries) set_register(l, kind == 0 ? index : kBits + index, value);
    ++l.counters.entries;
  }
  // Set after the entries, so a register report with this sequence already carries their values.
  l.applied_sequence = sequence;
  ++l.counters.blocks;
}

void register_ladder_area(CardCore& card) {
  card.add_handler(kLadderStatus, "LADDER_STATUS", on_status, false);
  card.add_handler(kLadderRead, "LADDER_READ", on_read, false);
  card.add_handler(kLadderWrite, "LADDER_WRITE", on_ladder_write, false);
  card.add_handler(kLadderWriteDouble, "LADDER_WRITE_DOUBLE", on_write_double, false);
  card.add_tick_hook(scan);
  card.add_status_hook(send_registers);
}

}  // namespace bx::simcard
