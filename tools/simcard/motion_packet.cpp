/*
 * Decodes one motion datagram, in either of two header layouts, into a DecodedPacket and collects
 * protocol violations as text. The fixed header comes first, then the vector block, whose
 * delta-coded words become absolute positions, and last the optional blocks, taken in order of
 * offset from where the vector words end. A result of false means the header or the vectors could
 * not be read and the output may be half filled. Other violations are reported while decoding goes
 * on, and an optional block that cannot be placed is skipped. Nothing is kept between calls, so
 * sequence numbers are left to the caller.
 */
#include "motion_packet.h"

#include <algorithm>
#include <cmath>

#include "wire.h"

namespace bx::simcard {
namespace {

// Only 0x20 changes the decoding: each vector then carries a float after its number. Bits outside
// this set are reported, yet the packet is still decoded.
constexpr uint32_t kKnownFlags = 0x08 | 0x10 | 0x20;

// One optional block that the header points to. Blocks that carry their own count or length start
// with size 0, and the block loop fills the size in before it is used.
struct Block {
  const char* name;
  uint16_t id;
  size_t offset;
  size_t size;  // 0: up to the next block or the end
};

std::string at_text(size_t offset) { return " at byte " + std::to_string(offset); }

// Borrows the datagram, the violation list and the name, so all three must outlive it. It does no
// bounds checks; callers compare offsets with the size before they read.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size, std::vector<std::string>* violations, const char* name)
      : d_(data), n_(size), v_(violations), name_(name) {}
  // Only records the text; whether decoding stops is up to the caller. A null list drops the
  // report and changes nothing else.
  void bad(const std::string& text) const {
    if (v_ != nullptr) v_->push_back(std::string(name_) + ": " + text);
  }
  const uint8_t* d_;
  size_t n_;
  std::vector<std::string>* v_;
  const char* name_;
};

// Expands the vector words into one DecodedVector per count. The words are the packet value, a
// 64-bit base per slot, then groups of a mask word, a line word and the values the mask says are
// present. Returns false as soon as a word would lie past W or a required value is left out;
// vectors pushed before that stay in the output.
bool read_vectors(const Reader& r, size_t words_at, uint32_t words, int a, bool extra_float, uint16_t count,
                  DecodedPacket* out) {
  const uint8_t* d = r.d_;
  // One word for the value and two per base position: 13 words for 6 slots.
  const size_t min_words = 1 + 2 * static_cast<size_t>(a);
  if (words < min_words) {
    r.bad("W is " + std::to_string(words) + " words, too few for the base positions of " + std::to_string(a) +
          " slots");
    return false;
  }
  auto word_at = [&](size_t w) { return d + words_at + 4 * w; };
  out->value = get_f32(word_at(0));
  if (!std::isfinite(out->value)) r.bad("the packet value is not finite");
  std::array<int64_t, kMaxMotors> base{};
  for (int s = 0; s < a; ++s) base[static_cast<size_t>(s)] = get_i64(word_at(1 + 2 * static_cast<size_t>(s)));

  // Mask bits per vector: one per slot, one for the number, and one for the extra float if there
  // is one. With 6 slots and no float that is 7.
  const int m = a + (extra_float ? 1 : 0) + 1;
  const int g = group_size(a, extra_float);
  // Last delta of each slot. It carries over from group to group, so a slot may be left out in the
  // first vector of a later group, though not in the first vector of the packet.
  std::array<int32_t, kMaxMotors> previous{};
  size_t w = min_words;
  uint32_t mask = 0;
  int32_t line = 0;
  int group_start = 0;
  bool repeat_reported = false;
  out->vectors.reserve(count);
  for (int j = 0; j < count; ++j) {
    if (j % g == 0) {
      if (w + 2 > words) {
        r.bad("the vectors run past W");
        return false;
      }
      mask = get_u32(word_at(w));
      line = get_i32(word_at(w + 1));
      w += 2;
      group_start = j;
      const int in_group = std::min(g, count - j);
      // The last group may be short, and the bits it does not use must be set. With 7 bits per
      // vector and 2 vectors left, used is 0x3FFF, so bits 14 to 31 must be 1. The test for 32
      // avoids a shift by the full width of the word, which is undefined in C++.
      const uint32_t used = in_group * m >= 32 ? 0xFFFFFFFFu : ((1u << (in_group * m)) - 1u);
      if ((mask | used) != 0xFFFFFFFFu) r.bad("a group mask clears bits of vectors the group does not have");
    }
    const int i = j - group_start;
    DecodedVector v;
    v.line = line;
    for (int s = 0; s < a; ++s) {
      // A clear bit means the value is present, a set bit that it is left out. With 7 bits per
      // vector, slot 2 of the group's second vector is bit 9.
      const bool present = ((mask >> (i * m + s)) & 1u) == 0;
      int32_t delta = previous[static_cast<size_t>(s)];
      if (present) {
        if (w >= words) {
          r.bad("the vectors run past W");
          return false;
        }
        delta = get_i32(word_at(w++));
        if (j > 0 && delta == previous[static_cast<size_t>(s)] && !repeat_reported) {
          r.bad("a slot repeats the previous vector's delta instead of leaving it out");
          repeat_reported = true;
        }
      } else if (j == 0) {
        r.bad("the first vector leaves out slot " + std::to_string(s));
        return false;
      }
      previous[static_cast<size_t>(s)] = delta;
      // Deltas count from the base, not from the previous vector. Base 1000 with deltas 5, left
      // out, 9 gives 1005, 1005, 1009, so leaving a slot out holds its position.
      v.thousandths[static_cast<size_t>(s)] = base[static_cast<size_t>(s)] + delta;
    }
    if (((mask >> (i * m + a)) & 1u) != 0 || (extra_float && ((mask >> (i * m + a + 1)) & 1u) != 0)) {
      r.bad("a vector leaves out its number or its extra float");
      return false;
    }
    if (w + (extra_float ? 2 : 1) > words) {
      r.bad("the vectors run past W");
      return false;
    }
    v.number = get_u32(word_at(w++));
    if (extra_float) {
      v.extra = get_f32(word_at(w++));
      if (!std::isfinite(v.extra)) r.bad("an extra float is not finite");
    }
    out->vectors.push_back(v);
  }
  // A W larger than the vectors need is reported but accepted; the caller still uses W to find
  // where the optional blocks may begin.
  if (w != words) r.bad("W says " + std::to_string(words) + " words, the vectors take " + std::to_string(w));
  return true;
}

// Needs 8 + 8 * a bytes at the offset, which the block loop checks first. Slots beyond the axis
// count get kind 0. A source out of range is reported but stored, so whoever uses the slots must
// check it before indexing.
void read_axis_format(const Reader& r, size_t at, int a, DecodedPacket* out) {
  std::array<SlotFormat, kMaxMotors> slots{};
  for (int s = 0; s < kMaxMotors; ++s)
    slots[static_cast<size_t>(s)] = SlotFormat{0, static_cast<uint16_t>(s), 1.0f};
  for (int s = 0; s < a; ++s) {
    const uint8_t* p = r.d_ + at + 8 + 8 * static_cast<size_t>(s);
    SlotFormat& f = slots[static_cast<size_t>(s)];
    f.kind = get_u16(p);
    f.source = get_u16(p + 2);
    f.scale = get_f32(p + 4);
    if (f.source >= a)
      r.bad("AXIS_FORMAT: slot " + std::to_string(s) + " follows a slot beyond the axis count");
    if (!std::isfinite(f.scale))
      r.bad("AXIS_FORMAT: slot " + std::to_string(s) + " has a scale that is not finite");
  }
  out->axis_format = slots;
}

}  // namespace

bool decode_motion_packet(const uint8_t* d, size_t n, int a, DecodedPacket* out,
                          std::vector<std::string>* violations) {
  *out = DecodedPacket{};
  // The slot arrays hold kMaxMotors entries, so the clamp keeps every later slot index inside
  // them.
  a = std::clamp(a, 1, kMaxMotors);
  if (n < 8) return false;
  const bool v0 = (get_u32(d + 4) & 0xFFFF) == msg::kMotionPacketV0;
  const Reader r(d, n, violations, v0 ? "MOTION_PACKET_V0" : "MOTION_PACKET");
  out->v0 = v0;
  const size_t header = v0 ? 164 : 84;
  if (n > kMaxDatagram) r.bad("longer than 1400 bytes");
  // Covers the fixed header and the 16 bytes that open the vector block, so the fixed-offset reads
  // below need no checks of their own.
  if (n < header + 16) {
    r.bad("only " + std::to_string(n) + " bytes, too short for its header and vector block");
    return false;
  }
  out->outputs[0] = get_u32(d + 8);
  out->outputs[1] = get_u32(d + 12);
  const size_t spindle_at = v0 ? 100 : 16;
  for (size_t j = 0; j < kMaxSpindles; ++j) {
    out->spindle[j] = get_f32(d + spindle_at + 4 * j);
    // The value is reported but kept; the spindle simulation turns a command that is not finite
    // into 0.
    if (!std::isfinite(out->spindle[j])) r.bad("spindle " + std::to_string(j) + " command is not finite");
  }
  out->flags = get_u32(d + (v0 ? 148 : 64));
  if ((out->flags & ~kKnownFlags) != 0) r.bad("unknown flag bits");
  const bool extra_float = (out->flags & 0x20) != 0;

  std::vector<Block> blocks;
  // An offset of 0 means the block is absent.
  auto offset_field = [&](const char* name, uint16_t id, size_t offset, size_t size) {
    if (offset != 0) blocks.push_back(Block{name, id, offset, size});
  };
  const size_t axis_format_at = get_u16(d + (v0 ? 152 : 68));
  if (v0) {
    if (!all_zero(d, 16, 36) || !all_zero(d, 44, 48)) r.bad("reserved header bytes are not zero");
    const uint32_t laser_on = get_u32(d + 96);
    if (laser_on != 0 && laser_on != 0x80000000u)
      r.bad("the laser word at byte 96 is neither 0 nor 0x80000000");
    const struct {
      size_t at;
      float marker;
    } markers[] = {{48, 13579.0f}, {52, 77000.0f}, {76, 99000.0f}};
    for (const auto& k : markers) {
      const float f = get_f32(d + k.at);
      if (f != 0.0f && f != k.marker) r.bad("the THC marker" + at_text(k.at) + " is neither 0 nor its value");
    }
    out->v0_laser_freq = get_f32(d + 36);
    out->v0_laser_power = get_f32(d + 40);
    // This layout has no offset for the THC bytes, so they count as present when any of the 48 is
    // not zero.
    if (!all_zero(d, 48, 96)) {
      std::array<uint8_t, 48> thc{};
      std::copy(d + 48, d + 96, thc.begin());
      out->v0_thc = thc;
    }
    offset_field("ECAT_OUT_BITS", msg::kEcatOutBits, get_u16(d + 154), 0);
    offset_field("ECAT_OUT_VALUES", msg::kEcatOutValues, get_u32(d + 156), 0);
    offset_field("LADDER_EXCHANGE", msg::kLadderExchange, get_u16(d + 160), 0);
    offset_field("SYNC_OUTPUTS", msg::kSyncOutputs, get_u16(d + 162), 0);
  } else {
    offset_field("ECAT_OUT_BITS", msg::kEcatOutBits, get_u16(d + 70), 0);
    offset_field("ECAT_OUT_VALUES", msg::kEcatOutValues, get_u32(d + 72), 0);
    offset_field("LADDER_EXCHANGE", msg::kLadderExchange, get_u16(d + 76), 0);
    offset_field("SYNC_OUTPUTS", msg::kSyncOutputs, get_u16(d + 78), 0);
    offset_field("LASER_PWM", msg::kLaserPwm, get_u16(d + 80), 32);
    offset_field("THC_PARAMS", msg::kThcParams, get_u16(d + 82), 48);
  }

  // MOTION_VECTORS.
  const size_t vb = header;
  if (get_u32(d + vb) != kFrameMagic || get_u32(d + vb + 4) != msg::kMotionVectors) {
    r.bad("no MOTION_VECTORS block" + at_text(vb));
    return false;
  }
  // The low half is the vector count, the high half the sequence: 0x00050003 is 3 vectors in
  // packet 5.
  const uint32_t count_word = get_u32(d + vb + 8);
  out->count = static_cast<uint16_t>(count_word & 0xFFFF);
  out->sequence = static_cast<uint16_t>(count_word >> 16);
  out->words = get_u32(d + vb + 12);
  const size_t words_at = vb + 16;
  const size_t vectors_end = words_at + 4 * static_cast<size_t>(out->words);
  if (out->words > kMaxDatagram || vectors_end > n) {
    r.bad("W is " + std::to_string(out->words) + " words, past the end of the datagram");
    return false;
  }
  if (out->count == 0 && out->words != 0) r.bad("W is not 0 in a packet without vectors");
  if (out->count > 0 && !read_vectors(r, words_at, out->words, a, extra_float, out->count, out)) return false;

  // AXIS_FORMAT follows the vector words directly.
  if (axis_format_at != 0) {
    if (axis_format_at != vectors_end) r.bad("AXIS_FORMAT does not follow the vector words directly");
    blocks.push_back(Block{"AXIS_FORMAT", msg::kAxisFormat, axis_format_at, 8 + 8 * static_cast<size_t>(a)});
  }

  // The optional blocks: aligned, after the vectors, inside the datagram, with
  // their magic and id, and without overlapping.
  std::sort(blocks.begin(), blocks.end(), [](const Block& x, const Block& y) { return x.offset < y.offset; });
  // End of the last accepted block. As the blocks are sorted, comparing with this one value finds
  // any overlap. A skipped block does not move it, so its bytes can be reported again as padding
  // or as trailing bytes.
  size_t end = vectors_end;
  for (size_t b = 0; b < blocks.size(); ++b) {
    Block& k = blocks[b];
    const std::string name = k.name;
    if (k.offset % 4 != 0) r.bad(name + " offset " + std::to_string(k.offset) + " is not a multiple of 4");
    if (k.offset < end) {
      r.bad(name + at_text(k.offset) + " overlaps what comes before it");
      continue;
    }
    // Twelve bytes cover the magic, the id and the word after them, which holds the count or
    // length for some kinds.
    if (k.offset + 12 > n) {
      r.bad(name + at_text(k.offset) + " lies past the end of the datagram");
      continue;
    }
    if (get_u32(d + k.offset) != kFrameMagic || get_u32(d + k.offset + 4) != k.id) {
      r.bad(name + at_text(k.offset) + " lacks its magic or id");
      continue;
    }
    if (!all_zero(d, end, k.offset)) r.bad("padding before " + name + " is not zero");
    if (k.id == msg::kSyncOutputs) {
      const uint32_t entries = get_u32(d + k.offset + 8);
      if (entries > 6) r.bad("SYNC_OUTPUTS holds " + std::to_string(entries) + " entries, at most 6");
      // More than 6 entries is reported, yet those that fit are still decoded. The cap of 64
      // bounds the size whatever the count claims; 2 entries give 12 + 32 = 44 bytes.
      k.size = 12 + 16 * static_cast<size_t>(std::min<uint32_t>(entries, 64));
    } else if (k.id == msg::kLadderExchange) {
      // The entry count is the fourth word. If the datagram ends before it, the count is taken as
      // 0 and the size of 16 then fails the end check below.
      const uint32_t entries = k.offset + 16 <= n ? get_u32(d + k.offset + 12) : 0;
      k.size = 16 + 12 * static_cast<size_t>(std::min<uint32_t>(entries, 64));
    } else if (k.id == msg::kEcatOutBits || k.id == msg::kEcatOutValues) {
      // The byte length is rounded up to whole words: a length of 5 takes 8 bytes, 20 with the
      // block's head.
      k.size = 12 + ((static_cast<size_t>(get_u32(d + k.offset + 8)) + 3) & ~size_t{3});
    } else if (k.size == 0) {
      k.size = (b + 1 < blocks.size() ? blocks[b + 1].offset : n) - k.offset;
    }
    if (k.offset + k.size > n) {
      r.bad(name + at_text(k.offset) + " runs past the end of the datagram");
      continue;
    }
    const uint8_t* p = d + k.offset;
    switch (k.id) {
      case msg::kAxisFormat:
        read_axis_format(r, k.offset, a, out);
        break;
      case msg::kSyncOutputs:
        for (size_t e = 0; e < (k.size - 12) / 16; ++e) {
          const uint8_t* q = p + 12 + 16 * e;
          SyncChange c{get_u32(q), get_u16(q + 4), get_u16(q + 6), get_u32(q + 8), get_u32(q + 12)};
          if (c.kind > 1 || (c.kind == 0 && c.word > 1) || (c.kind == 1 && c.word != 0)) {
            r.bad("SYNC_OUTPUTS: an entry of unknown kind or word");
          }
          if ((c.values & ~c.mask) != 0) r.bad("SYNC_OUTPUTS: values outside an entry's mask");
          // Entries with a violation are queued as well; values outside the mask have no effect,
          // because the mask is applied when the change is switched.
          out->sync.push_back(c);
        }
        break;
      case msg::kLaserPwm: {
        std::array<uint8_t, 32> block;
        std::copy_n(p, 32, block.begin());
        out->laser = block;
        break;
      }
      case msg::kThcParams: {
        std::array<uint8_t, 48> block;
        std::copy_n(p, 48, block.begin());
        out->thc = block;
        break;
      }
      case msg::kLadderExchange:
        // Copied with its head, so a block that is present is never empty, and the caller can take
        // an empty vector as absent. The two ECAT blocks work the same way.
        out->ladder.assign(p, p + k.size);
        break;
      case msg::kEcatOutBits:
        out->ecat_bits.assign(p, p + k.size);
        break;
      case msg::kEcatOutValues:
        out->ecat_values.assign(p, p + k.size);
        break;
      default:
        break;
    }
    end = k.offset + k.size;
  }
  if (end < n) r.bad(std::to_string(n - end) + " bytes after the last block");
  return true;
}

}  // namespace bx::simcard
