// Identity, session and drive: IDENTIFY, SET_SESSION_ID and ENABLE_DRIVE.

#include "card_core.h"
#include "wire.h"

namespace bx::simcard {
namespace {

// Builds one of two replies in a zeroed 32-byte buffer, so a field a branch does not write goes
// out as zero. A bootloader marks itself with 0xAA 0x55 in the last two bytes, sends no address,
// and names its board only if configured to. Otherwise byte 31 carries the generation.
void on_identify(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 12)) return;
  card.check_zero(d, 8, 12, "word 8");
  const SimCardConfig& c = card.config();
  uint8_t out[32] = {};
  if (c.bootloader) {
    out[30] = 0xAA;
    out[31] = 0x55;
    if (c.bootloader_reports_board) put_u16(out + 14, c.board_id);
  } else {
    uint32_t address = card.self().address;
    // A configured address replaces the card's own in the reply, so the reported address can
    // differ from the bound one.
    if (!c.identify_address.empty()) platform::parse_ipv4(c.identify_address, &address);
    // First octet in byte 8.
    out[8] = static_cast<uint8_t>(address >> 24);
    out[9] = static_cast<uint8_t>(address >> 16);
    out[10] = static_cast<uint8_t>(address >> 8);
    out[11] = static_cast<uint8_t>(address);
    put_u16(out + 14, c.board_id);
    out[31] = c.generation;
  }
  put_u16(out + 12, c.firmware);
  put_u32(out + 16, c.serial);
  put_u16(out + 20, c.word20);
  put_u16(out + 22, c.fpga);
  card.reply(d, out, sizeof(out));
}

// Odd values in the request are recorded as violations but do not stop the session. The one
// refusal below comes before start_session, so a refused request does not start one.
void on_set_session_id(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 32)) return;
  card.check_zero(d, 20, 32, "reserved");
  const uint32_t id = get_u32(d.data + 8);
  uint32_t period = get_u32(d.data + 12);
  const uint32_t host_word = get_u32(d.data + 16);
  if ((id & 1u) == 0) card.violation("SET_SESSION_ID: session id is even");
  if (period < 2) {
    card.violation("SET_SESSION_ID: status period below 2 ms");
    // The violation is on record, and the session runs with the corrected period: a requested 0 or
    // 1 becomes 2.
    period = 2;
  }
  if (host_word != kHostWordCurrent && host_word != kHostWordLegacy) {
    card.violation("SET_SESSION_ID: unknown host word");
  }
  const SimCardConfig& c = card.config();
  if (host_word == kHostWordCurrent && c.legacy_mode) {
    card.refuse(d, code::kKeyLock);
    return;
  }
  card.start_session(id, d.from, period, host_word);

  uint8_t out[112] = {};
  uint32_t key = c.own_session_key();
  // With the override on, the generation alone picks the key: 1 reports session_key_legacy,
  // anything else session_key.
  if (card.state().overrides.other_key) key = c.generation == 1 ? c.session_key_legacy : c.session_key;
  put_u32(out + 8, key);
  put_i32(out + 12, c.motors);
  put_i32(out + 16, c.encoders);
  put_i32(out + 20, c.adcs);
  put_i32(out + 24, c.dacs);
  put_i32(out + 28, c.stepgens);
  put_i32(out + 32, c.count_a);
  put_i32(out + 36, c.count_b);
  // Below firmware 0x1000 the words at 48 and 52 stay zero.
  if (c.firmware >= 0x1000) {
    put_u32(out + 48, c.firmware);
    put_u32(out + 52, 1);
  }
  put_f32(out + 108, c.tick_us);
  card.reply(d, out, sizeof(out));
}

// Two enabled motors driving the same step generator or analog output.
bool shares_an_output(const CardCore& card, uint16_t mask) {
  // Each pair is compared once, because b starts above a: mask 0x0005 compares only motors 0 and
  // 2. Equal ids clash only within the same output type.
  for (int a = 0; a < 16; ++a) {
    if (((mask >> a) & 1u) == 0) continue;
    const AxisRecord& ra = card.state().motors[static_cast<size_t>(a)].axis;
    if (!ra.present || (ra.output_type != 1 && ra.output_type != 2)) continue;
    for (int b = a + 1; b < 16; ++b) {
      if (((mask >> b) & 1u) == 0) continue;
      const AxisRecord& rb = card.state().motors[static_cast<size_t>(b)].axis;
      if (rb.present && rb.output_type == ra.output_type && rb.output_id == ra.output_id) return true;
    }
  }
  return false;
}

void on_enable_drive(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 20)) return;
  const uint16_t arm = get_u16(d.data + 8);
  if (arm > 1) card.violation("ENABLE_DRIVE: word 8 is neither 1 (arm) nor 0 (disarm)");
  if (get_u16(d.data + 10) != 1) card.violation("ENABLE_DRIVE: word 10 is not 1");
  card.check_zero(d, 18, 20, "word 18");
  const uint16_t mask = get_u16(d.data + 16);
  // Checked before the disarm branch, so a disarm with the wrong session id is refused too.
  if (get_u32(d.data + 12) != card.state().session.id) {
    card.refuse(d, code::kSessionMismatch);
    return;
  }
  // A disarm skips the key lock, emergency stop and output checks, which apply to arming only.
  if (arm == 0) {
    if (mask != 0) card.violation("ENABLE_DRIVE: a disarm carries a motor mask");
    card.disarm();
    card.acknowledge(d);
    return;
  }
  const CardState& s = card.state();
  const int motors = card.config().motors;
  // Keeps the mask bits of motors the card does not have: with 4 motors, mask 0x0013 leaves 0x0010
  // and is refused. From 16 motors on, a 16-bit mask cannot exceed the count, and the shift is
  // avoided because shifting by 32 or more is undefined.
  const uint32_t beyond = motors >= 16 ? 0u : (mask & ~((1u << motors) - 1u));
  uint32_t refusal = 0;
  // The first match decides the code: with key lock and emergency stop both on, the host gets the
  // key lock code.
  if (s.keylock) {
    refusal = code::kKeyLock;
  } else if (s.estop) {
    refusal = code::kCannotArm;
  } else if (beyond != 0) {
    refusal = code::kOutputBeyondCount;
  } else if (shares_an_output(card, mask)) {
    refusal = code::kSharedOutput;
  }
  if (refusal != 0) {
    card.refuse(d, refusal);
    return;
  }
  card.arm(mask);
  card.acknowledge(d);
}

}  // namespace

void register_session_area(CardCore& card) {
  card.add_handler(msg::kIdentify, "IDENTIFY", on_identify, false);
  card.add_handler(msg::kSetSessionId, "SET_SESSION_ID", on_set_session_id, false);
  card.add_handler(msg::kEnableDrive, "ENABLE_DRIVE", on_enable_drive);
}

}  // namespace bx::simcard
