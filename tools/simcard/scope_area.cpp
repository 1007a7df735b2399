// The card's scope. Two sample streams the host switches on and keeps alive
// (stream 1: four arrays of 20 samples every 20 ms; stream 2: 45 samples of
// one motor every 45 ms), each off 3 s after the last request that kept it
// on. A channel set (SCOPE_CHANNELS) of up to 16 sources sampled at 1 kHz
// and sent m samples a packet (SCOPE_CHANNEL_DATA), refused with 100 on a
// card without it. READ_VARIABLE over a typed memory map: outside it 315,
// not at its natural alignment 155.
//
// What the stream values are is the card's own choice; here they are made
// to be checked: stream 1 carries a sample counter, the two motors' actual
// positions and the motor pair (first * 1000 + second); stream 2 the counter
// as f32, the motor's actual position as i32 and the counter as i16.

#include <algorithm>
#include <cmath>

#include "card_core.h"
#include "wire.h"

namespace bx::simcard {
namespace {

constexpr uint16_t kScopeStream1 = 0xC183;
constexpr uint16_t kScopeStream2 = 0xC17E;
constexpr uint16_t kScopeChannels = 0xC354;
constexpr uint16_t kScopeChannelData = 0xC355;
constexpr uint16_t kReadVariable = 0x90FE;
constexpr uint32_t kNotInRam = 315;
constexpr uint32_t kMisaligned = 155;
// Shared by both streams and the channel set.
constexpr int kKeepAliveMs = 3000;
// Indexed by stream number less one.
constexpr int kIntervalMs[2] = {20, 45};
constexpr int kStream1Samples = 20;
constexpr int kStream2Samples = 45;
// 8 header bytes and four arrays of 20 four-byte samples: 8 + 320.
constexpr size_t kStream1Bytes = 328;
// A 12-byte head, two arrays of 45 four-byte values and one of 45 two-byte values end at 462; the
// last two bytes stay zero.
constexpr size_t kStream2Bytes = 464;

ScopeState& scope(CardCore& card) { return card.state().scope; }

// The range test matters because a stream request for a motor the card lacks is noted yet still
// switches the stream on; such a motor then reads 0. So does a position that is not finite, and
// larger ones stop at the 32-bit limits.
int32_t actual_counts(const CardCore& card, int motor) {
  if (motor < 0 || motor >= kMaxMotors) return 0;
  const double v = card.state().motors[static_cast<size_t>(motor)].actual;
  return std::isfinite(v) ? static_cast<int32_t>(std::clamp(std::llround(v), -2147483647LL, 2147483647LL))
                          : 0;
}

// --- streams ---

void on_stream_request(CardCore& card, const Datagram& d) {
  // Serves both requests, told apart by the id. Word 12 is reserved for stream 1 but names the
  // motor of stream 2. Nothing is sent back; the sample packets themselves are the answer.
  if (!card.check_length(d, 32)) return;
  const int stream = d.id == kScopeStream1 ? 0 : 1;
  const uint32_t on = get_u32(d.data + 8);
  if (on > 1) card.violation("scope stream request: on is neither 0 nor 1");
  int32_t a, b = 0;
  if (stream == 0) {
    card.check_zero(d, 12, 16, "stream 1 reserved word");
    a = get_i32(d.data + 16);
    b = get_i32(d.data + 20);
  } else {
    a = get_i32(d.data + 12);
    card.check_zero(d, 16, 24, "stream 2 unused motors");
  }
  card.check_zero(d, 24, 32, "tail");
  ScopeStreamState& s = scope(card).streams[static_cast<size_t>(stream)];
  // Switching off keeps the sample counter, so a later start carries on counting from there.
  if (on == 0) {
    if (a != 0 || b != 0) card.violation("scope stream off with motors other than 0");
    s.on = false;
    return;
  }
  if (a < 0 || a >= card.config().motors || (stream == 0 && (b < 0 || b >= card.config().motors)))
    card.violation("scope stream asks for a motor the card does not have");
  // The violation is all that happens: the stream keeps its old motors until it is switched off
  // and on again, though the request still renews its time.
  if (s.on && (s.first_motor != a || (stream == 0 && s.second_motor != b)))
    card.violation("scope stream motors changed without switching the stream off first");
  // Only the switch-on sets the schedule, one full interval ahead. Repeated requests must not
  // touch next_packet_tick, or a host asking often enough would keep pushing the packet away.
  if (!s.on) {
    s.on = true;
    s.first_motor = a;
    s.second_motor = stream == 0 ? b : 0;
    s.next_packet_tick = card.tick() + card.ticks_for_ms(kIntervalMs[stream]);
  }
  s.last_request_tick = card.tick();
}

// The arrays start at bytes 8, 88, 168 and 248, 80 bytes apart. Only the counter differs from
// sample to sample: both positions are those of the sending tick, repeated 20 times. Motors 3 and
// 4 give the pair value 3004.
void send_stream1(CardCore& card, ScopeStreamState& s) {
  uint8_t out[kStream1Bytes] = {};
  put_u32(out, kFrameMagic);
  put_u32(out + 4, kScopeStream1 | kReplyBit);
  for (int i = 0; i < kStream1Samples; ++i) {
    put_u32(out + 8 + 4 * i, s.counter + static_cast<uint32_t>(i));
    put_i32(out + 88 + 4 * i, actual_counts(card, s.first_motor));
    put_i32(out + 168 + 4 * i, actual_counts(card, s.second_motor));
    put_i32(out + 248 + 4 * i, s.first_motor * 1000 + s.second_motor);
  }
  s.counter += kStream1Samples;
  // short_packets holds how many of the next packets go out one byte short, to show how the host
  // takes a wrong length.
  const size_t size = s.short_packets > 0 ? kStream1Bytes - 1 : kStream1Bytes;
  if (s.short_packets > 0) --s.short_packets;
  card.send_to_host(out, size);
}

void send_stream2(CardCore& card, ScopeStreamState& s) {
  uint8_t out[kStream2Bytes] = {};
  put_u32(out, kFrameMagic);
  put_u32(out + 4, kScopeStream2 | kReplyBit);
  put_u16(out + 8, static_cast<uint16_t>(s.first_motor));
  for (int i = 0; i < kStream2Samples; ++i) {
    const uint32_t n = s.counter + static_cast<uint32_t>(i);
    // A float holds whole numbers exactly only up to 2^24; beyond that neighbouring counts can
    // look equal.
    put_f32(out + 12 + 4 * i, static_cast<float>(n));
    put_i32(out + 192 + 4 * i, actual_counts(card, s.first_motor));
    // Wraps at 32768 so the value never turns negative as i16: 32770 is sent as 2.
    put_u16(out + 372 + 2 * i, static_cast<uint16_t>(n & 0x7FFF));
  }
  s.counter += kStream2Samples;
  // 461 bytes cut the last i16 sample in half; 462 or 463 would lose only padding.
  const size_t size = s.short_packets > 0 ? 461 : kStream2Bytes;
  if (s.short_packets > 0) --s.short_packets;
  card.send_to_host(out, size);
}

void streams_tick(CardCore& card) {
  for (int stream = 0; stream < 2; ++stream) {
    ScopeStreamState& s = scope(card).streams[static_cast<size_t>(stream)];
    if (!s.on) continue;
    // Tested before sending, so an expired stream sends no last packet. Exactly 3 s after the
    // request it is still on.
    if (card.tick() - s.last_request_tick > card.ticks_for_ms(kKeepAliveMs)) {
      s.on = false;  // the host stopped asking
      continue;
    }
    if (card.tick() < s.next_packet_tick) continue;
    if (stream == 0) {
      send_stream1(card, s);
    } else {
      send_stream2(card, s);
    }
    ++s.packets;
    // next_interval_ms overrides the spacing once, then the normal interval returns.
    const int next = s.next_interval_ms > 0 ? s.next_interval_ms : kIntervalMs[stream];
    s.next_interval_ms = 0;
    // Counted from this tick and not from the planned one, so a late packet shifts the later ones
    // instead of causing a burst.
    s.next_packet_tick = card.tick() + card.ticks_for_ms(next);
  }
}

// --- memory map ---

bool ram_range(const ScopeState& sc, uint64_t address, uint32_t size) {
  // The sum is taken in 64 bits, so an address near the top of the 32-bit range can't wrap into
  // the map. With base 0x1000 and 16 bytes, a 4-byte value fits at 0x100C but not at 0x100D.
  return address >= sc.ram_base && address + size <= static_cast<uint64_t>(sc.ram_base) + sc.ram.size();
}

// Little-endian: bytes 34 12 read as 0x1234. The caller must have passed ram_range first, since
// nothing is checked here.
uint64_t ram_read(const ScopeState& sc, uint64_t address, uint32_t size) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < size; ++i)
    v |= static_cast<uint64_t>(sc.ram[static_cast<size_t>(address - sc.ram_base + i)]) << (8 * i);
  return v;
}

// Bytes of a wire type (1 u8, 2 u16, 3 u32, 4 i64, 5 f32, 6 f64), 0 unknown.
uint32_t wire_size(uint8_t code) {
  static const uint32_t sizes[7] = {0, 1, 2, 4, 8, 4, 8};
  return code <= 6 ? sizes[code] : 0;
}

// Tests run in a fixed order: type and index, alignment, then range. An address that is both
// misaligned and outside the map is therefore refused with 155, not 315.
void on_read_variable(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 80)) return;
  card.check_zero(d, 8, 12, "reserved word");
  card.check_zero(d, 20, 72, "reserved block");
  card.check_zero(d, 73, 80, "tail");
  ScopeState& sc = scope(card);
  // Counted before the silent test, so reads left without any answer are counted too.
  ++sc.variable_reads;
  if (sc.variables_silent) return;
  const uint32_t address = get_u32(d.data + 12);
  const int32_t index = get_i32(d.data + 16);
  const uint8_t code = d.data[72];
  const uint32_t size = wire_size(code);
  // Must come before the address is worked out: a size of 0 would divide by zero in the alignment
  // test, and a negative index would become a huge unsigned one.
  if (size == 0 || index < 0) {
    card.violation("READ_VARIABLE with an unknown type or a negative index");
    card.refuse(d, code::kConfigRange);
    return;
  }
  // Example: type 3 (4 bytes) at 0x1000 with index 3 reads 0x100C. An f64 at 0x1004 leaves 4 when
  // divided by 8 and is refused.
  const uint64_t at =
      static_cast<uint64_t>(address) + static_cast<uint64_t>(size) * static_cast<uint64_t>(index);
  // The card wants every value at its natural alignment (the host checks at
  // most 4), so a 64-bit value at a multiple of 4 only is refused here.
  if (at % size != 0) {
    card.refuse(d, kMisaligned);
    return;
  }
  if (!ram_range(sc, at, size)) {
    card.refuse(d, kNotInRam);
    return;
  }
  uint8_t out[80] = {};
  const uint64_t raw = ram_read(sc, at, size);
  // Each type family has its own field in the reply, integers up to 32 bits at 8, i64 at 24, f32
  // at 40, f64 at 56; the others stay zero. Floats travel as their raw bits, without conversion.
  // The default case can only be type 6.
  switch (code) {
    case 1:
      out[8] = static_cast<uint8_t>(raw);
      break;
    case 2:
      put_u16(out + 8, static_cast<uint16_t>(raw));
      break;
    case 3:
      put_u32(out + 8, static_cast<uint32_t>(raw));
      break;
    case 4:
      put_u64(out + 24, raw);
      break;
    case 5:
      put_u32(out + 40, static_cast<uint32_t>(raw));
      break;
    default:
      put_u64(out + 56, raw);
      break;
  }
  card.reply(d, out, sizeof out);
}

// --- channels ---

// The raw 32-bit value of a source now; false for a source the card cannot sample.
bool sample_source(const CardCore& card, const ScopeChannelSource& src, uint32_t* raw) {
  // The return value is what counts as accepted. In class 5 raw may already be written when the
  // type test fails, so raw alone does not tell whether the source is valid.
  const CardState& st = card.state();
  switch (src.source_class) {
    case 1:
      if (src.value_type != 5 || src.index > 2) return false;
      *raw = st.inputs[src.index];
      return true;
    case 2:
      // Index 0 is outputs 0-31 and index 1 outputs 32-63; the limit also keeps the shift below
      // 64.
      if (src.value_type != 5 || src.index > 1) return false;
      *raw = static_cast<uint32_t>(st.outputs >> (32 * src.index));
      return true;
    case 4:
      if (src.value_type != 5) return false;
      *raw = (st.drive_on ? 1u : 0u) | (st.feed_hold ? 2u : 0u);
      return true;
    case 5: {
      // The top four bits of the parameter choose the quantity. Analog inputs are handled first
      // because their index counts inputs, so the motor limit below must not apply to them.
      const uint32_t what = src.parameter & 0xF0000000u;
      if (what == 0x60000000u) {
        if (src.value_type != 6 || src.index >= kMaxAnalogIn) return false;
        *raw = static_cast<uint32_t>(st.analog_in_mv[src.index]);
        return true;
      }
      if (src.index >= kMaxStatusMotors) return false;
      const MotorState& m = st.motors[src.index];
      // The clamp keeps the cast within int32, and NaN or infinity become 0. Fractions are cut off
      // here while the streams round: 12.7 gives 12 on a channel and 13 on a stream.
      const auto counts = [](double v) {
        return static_cast<uint32_t>(static_cast<int32_t>(std::isfinite(v) ? std::clamp(v, -2e9, 2e9) : 0.0));
      };
      switch (what) {
        case 0x20000000u:
          *raw = counts(m.commanded);
          break;
        case 0x30000000u:
          *raw = counts(m.actual);
          break;
        case 0x40000000u:
          *raw = counts(m.encoder);
          break;
        case 0x50000000u:
          *raw = static_cast<uint32_t>(m.following_error);
          break;
        case 0x70000000u:
          *raw = counts(m.stepgen);
          break;
        case 0x80000000u:
          *raw = m.forced_status;
          // The only motor quantity that takes type 3; the others need type 6.
          return src.value_type == 3;
        default:
          return false;
      }
      return src.value_type == 6;
    }
    case 6: {
      if (src.value_type != 0x88 || src.index >= kMaxSpindles) return false;
      // Goes through bytes so that the word carries the float's bits and not a converted integer.
      uint8_t bytes[4];
      put_f32(bytes, st.spindle_rpm[src.index]);
      *raw = get_u32(bytes);
      return true;
    }
    case 7:
      if (src.value_type != 3) return false;
      *raw = static_cast<uint32_t>(st.motion.fifo.size());
      return true;
    case 10: {
      const ScopeState& sc = st.scope;
      // The low seven bits are a memory type as in READ_VARIABLE. Only the range is checked here,
      // not the alignment.
      const uint8_t code = src.value_type & 0x7F;
      const uint32_t size = wire_size(code);
      if (size == 0 || !ram_range(sc, src.parameter, size)) return false;
      const uint64_t v = ram_read(sc, src.parameter, size);
      // A channel sample is 32 bits wide: an f64 is narrowed to f32, while an i64 keeps only its
      // low half.
      if (code == 6) {
        double dv;
        std::memcpy(&dv, &v, sizeof dv);
        uint8_t bytes[4];
        put_f32(bytes, static_cast<float>(dv));
        *raw = get_u32(bytes);
      } else {
        *raw = static_cast<uint32_t>(v);
      }
      return true;
    }
    default:
      return false;
  }
}

int samples_per_packet(const ScopeChannelsState& c) {
  // At least one channel is assumed, so an empty set doesn't divide by zero.
  const int n = std::max<int>(1, static_cast<int>(c.specs.size()));
  const int fit = static_cast<int>((kMaxDatagram - 16) / (4 * static_cast<size_t>(n)));
  // Limited by the datagram size and by 64. If a datagram held 1040 bytes, 16 channels at 64 bytes
  // a sample would allow (1040 - 16) / 64 = 16 samples.
  return std::clamp(c.samples_per_packet, 1, std::min(64, fit));
}

void on_channels(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 144)) return;
  const uint8_t* p = d.data;
  const int n = p[10];
  if (p[11] != 0) card.violation("SCOPE_CHANNELS: byte 11 not zero");
  if (get_u16(p + 12) != 3000) card.violation("SCOPE_CHANNELS: word 12 is not 3000");
  card.check_zero(d, 14, 16, "word 14");
  // Must precede the reading of the specs: 16 of them end exactly at byte 144, the checked length,
  // and one more would read past it.
  if (n > 16) {
    card.violation("SCOPE_CHANNELS with more than 16 specs");
    card.refuse(d, code::kConfigRange);
    return;
  }
  card.check_zero(d, 16 + 8 * static_cast<size_t>(n), 144, "specs beyond the count");
  ScopeChannelsState& c = scope(card).channels;
  // Placed after the layout checks, so a card without channels still reports a malformed request.
  if (c.unsupported) {
    card.refuse(d, code::kUnknownMessage);
    return;
  }
  const uint16_t set_id = get_u16(p + 8);
  c.last_request_tick = card.tick();
  std::vector<ScopeChannelSource> specs;
  uint32_t mask = 0;
  for (int i = 0; i < n; ++i) {
    const uint8_t* s = p + 16 + 8 * i;
    ScopeChannelSource src{s[0], s[1], get_u16(s + 2), get_u32(s + 4)};
    uint32_t raw = 0;
    // A source that can't be sampled keeps its place in the set and only lacks its bit: with specs
    // 0 and 2 good and 1 not, the mask is 5.
    if (sample_source(card, src, &raw)) mask |= 1u << i;
    specs.push_back(src);
  }
  // A resent set changes nothing; a new one starts over.
  const bool same = c.active && set_id == c.set_id && specs.size() == c.specs.size();
  // Sameness goes by set id and number of specs, so the host needs a new id to change sources. A
  // set that has expired is no longer active and starts over even under its old id.
  if (!same) {
    c.set_id = set_id;
    c.specs = std::move(specs);
    c.accepted = mask;
    // An empty set switches the channels off.
    c.active = n > 0;
    // Half-filled samples of the old set have another width and must not end up in a packet of the
    // new one. The sample number is kept and runs on.
    c.pending.clear();
    c.pending_samples = 0;
  }
  uint8_t out[12] = {};
  // The stored mask, not the one just worked out, so a resend gets the answer its set got at
  // first.
  put_u32(out + 8, c.accepted);
  card.reply(d, out, sizeof out);
}

// Takes one sample of every source per tick and sends once enough have gathered.
void channels_tick(CardCore& card) {
  ScopeChannelsState& c = scope(card).channels;
  if (!c.active) return;
  if (card.tick() - c.last_request_tick > card.ticks_for_ms(kKeepAliveMs)) {
    c.active = false;  // the host stopped resending the set
    return;
  }
  for (const ScopeChannelSource& src : c.specs) {
    uint32_t raw = 0;
    // The result is ignored on purpose of layout: each spec must add one word, or later channels
    // would slip. A source that writes nothing gives 0.
    sample_source(card, src, &raw);
    c.pending.push_back(raw);
  }
  ++c.pending_samples;
  const int m = samples_per_packet(c);
  if (c.pending_samples < m) return;
  // skip_ahead opens a gap in the numbering once: from 100 with a skip of 5 and 10 samples, this
  // packet starts at 105 and the next at 115.
  const uint32_t first = c.sample_number + c.skip_ahead;
  c.skip_ahead = 0;
  c.sample_number = first + static_cast<uint32_t>(m);
  const size_t n = c.specs.size();
  // A silent set still uses up its sample numbers, so the host sees the loss as a jump once
  // packets return.
  if (!c.silent) {
    std::vector<uint8_t> out(16 + 4 * n * static_cast<size_t>(m), 0);
    put_u32(out.data(), kFrameMagic);
    put_u32(out.data() + 4, kScopeChannelData | kReplyBit);
    put_u32(out.data() + 8, first);
    put_u16(out.data() + 12, c.set_id);
    out[14] = static_cast<uint8_t>(n);
    out[15] = static_cast<uint8_t>(m);
    // Samples follow one another, each with all its channels: with 3 channels, channel 1 of sample
    // 2 is word 7, at byte 44.
    for (size_t k = 0; k < c.pending.size(); ++k) put_u32(out.data() + 16 + 4 * k, c.pending[k]);
    card.send_to_host(out.data(), out.size());
    ++c.packets;
  }
  c.pending.clear();
  c.pending_samples = 0;
}

// Other resets leave the scope running. Memory contents, sample counters and sample numbers
// survive even these two.
void on_scope_reset(CardCore& card, ResetReason reason) {
  if (reason != ResetReason::kNewSession && reason != ResetReason::kReboot) return;
  ScopeState& sc = scope(card);
  for (ScopeStreamState& s : sc.streams) s.on = false;
  sc.channels.active = false;
  sc.channels.pending.clear();
  sc.channels.pending_samples = 0;
}

}  // namespace

// Both stream ids share one handler, which looks at the datagram's id again to tell them apart.
void register_scope_area(CardCore& card) {
  card.add_handler(kScopeStream1, "SCOPE_STREAM_1", on_stream_request);
  card.add_handler(kScopeStream2, "SCOPE_STREAM_2", on_stream_request);
  card.add_handler(kScopeChannels, "SCOPE_CHANNELS", on_channels);
  card.add_handler(kReadVariable, "READ_VARIABLE", on_read_variable);
  card.add_tick_hook(streams_tick);
  card.add_tick_hook(channels_tick);
  card.add_reset_hook(on_scope_reset);
}

// Writes value into the card's memory map (little-endian, size bytes); false
// outside it.
bool poke_scope_memory(CardCore& card, uint32_t address, uint64_t value, uint32_t size) {
  ScopeState& sc = scope(card);
  // Checked as a whole before the first byte is written, so a refused write changes nothing. size
  // must not exceed 8, as the shift below works on a 64-bit value.
  if (!ram_range(sc, address, size)) return false;
  for (uint32_t i = 0; i < size; ++i)
    sc.ram[static_cast<size_t>(address - sc.ram_base + i)] = static_cast<uint8_t>(value >> (8 * i));
  return true;
}

}  // namespace bx::simcard
