/*
 * Packs a PacketSpec into the bytes of a motion packet. The fixed header goes in first, the coded
 * vectors follow from byte 100, and the words that describe them are filled in once their number
 * and length are known. Optional blocks are appended after the vectors, each leaving its byte
 * offset in the header. The older layout is made by building the current packet and moving its
 * parts.
 */
#include "packet_builder.h"

#include <cstring>

namespace simtest {
namespace {

// Low word first. The cast to unsigned comes before the shift, so a negative value keeps its bit
// pattern: -1 becomes two words of 0xFFFFFFFF.
void put64(Bytes& b, size_t at, int64_t v) {
  put32(b, at, static_cast<uint32_t>(v));
  put32(b, at + 4, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
}

size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

Bytes motion_packet(const PacketSpec& spec) {
  Bytes b(1400, 0);
  put32(b, 0, kMagic);
  put32(b, 4, 0xB0E3);
  put32(b, 8, spec.outputs[0]);
  put32(b, 12, spec.outputs[1]);
  for (size_t j = 0; j < 12; ++j) putf(b, 16 + 4 * j, spec.spindle[j]);
  put32(b, 64, spec.flags | (spec.extra_float ? 0x20 : 0));
  put32(b, 84, kMagic);
  put32(b, 88, 0xC0FD);
  const int a = spec.axes;
  const int f = spec.extra_float ? 1 : 0;
  // Mask bits per vector: one for each slot, one for the number, one for the extra float if sent.
  // A 32-bit mask then serves g whole vectors: 3 axes give m = 4 and g = 8. m may not exceed 32,
  // or g would be 0 and the modulo below undefined.
  const int m = a + f + 1;
  const int g = 32 / m;
  const size_t count = spec.vectors.size();
  size_t w = 0;  // words from byte 100
  auto word = [&](uint32_t v) { put32(b, 100 + 4 * w++, v); };
  if (count > 0) {
    putf(b, 100, spec.value);
    w = 1;
    const auto& first = spec.vectors[0].slots;
    for (int s = 0; s < a; ++s) {
      put64(b, 100 + 4 * w, first[static_cast<size_t>(s)]);
      w += 2;
    }
    std::vector<int32_t> previous(static_cast<size_t>(a), 0);
    size_t mask_at = 0;
    uint32_t mask = 0;
    for (size_t j = 0; j < count; ++j) {
      const TestVector& v = spec.vectors[j];
      const int i = static_cast<int>(j % static_cast<size_t>(g));
      // A group opens with a mask word, written as 0 to hold its place, and the line of its first
      // vector; the lines of the others are not sent.
      if (i == 0) {
        mask_at = 100 + 4 * w;
        mask = 0xFFFFFFFF;
        word(0);
        word(static_cast<uint32_t>(v.line));
      }
      for (int s = 0; s < a; ++s) {
        const int32_t delta = static_cast<int32_t>(v.slots[static_cast<size_t>(s)]) -
                              static_cast<int32_t>(first[static_cast<size_t>(s)]);
        // Deltas are taken from the first vector, but a slot is left out when its delta equals
        // that of the vector before. The first vector sends all its deltas, each 0, so a decoder
        // has a value for every slot.
        if (j == 0 || delta != previous[static_cast<size_t>(s)]) {
          word(static_cast<uint32_t>(delta));
          // A cleared bit means the word is present. With m = 4, a second vector that moves only
          // slot 0 clears bit 4 for the slot and bit 7 for its number.
          mask &= ~(1u << (i * m + s));
        }
        previous[static_cast<size_t>(s)] = delta;
      }
      word(v.number);
      mask &= ~(1u << (i * m + a));
      if (f) {
        uint32_t bits;
        std::memcpy(&bits, &v.extra, 4);
        word(bits);
        mask &= ~(1u << (i * m + a + 1));
      }
      // Stored again after each vector, so a last group that is not full has its mask too; bits of
      // absent vectors stay set.
      put32(b, mask_at, mask);
    }
  }
  // Count in the low half, sequence in the high: 5 vectors with sequence 2 give 0x00020005.
  put32(b, 92, static_cast<uint32_t>(count) | (static_cast<uint32_t>(spec.sequence) << 16));
  put32(b, 96, static_cast<uint32_t>(w));
  size_t len = 100 + 4 * w;
  if (!spec.axis_format.empty()) {
    put16(b, 68, static_cast<uint16_t>(len));
    put32(b, len, kMagic);
    put32(b, len + 4, 0xB0DD);
    for (size_t s = 0; s < spec.axis_format.size(); ++s) {
      put16(b, len + 8 + 8 * s, spec.axis_format[s].kind);
      put16(b, len + 10 + 8 * s, spec.axis_format[s].source);
      putf(b, len + 12 + 8 * s, spec.axis_format[s].scale);
    }
    len += 8 + 8 * spec.axis_format.size();
  }
  if (!spec.sync.empty()) {
    len = align4(len);
    put16(b, 78, static_cast<uint16_t>(len));
    put32(b, len, kMagic);
    put32(b, len + 4, 0xC2D3);
    put32(b, len + 8, static_cast<uint32_t>(spec.sync.size()));
    for (size_t e = 0; e < spec.sync.size(); ++e) {
      const size_t at = len + 12 + 16 * e;
      put32(b, at, spec.sync[e].vector);
      put16(b, at + 4, spec.sync[e].kind);
      put16(b, at + 6, spec.sync[e].word);
      put32(b, at + 8, spec.sync[e].mask);
      put32(b, at + 12, spec.sync[e].values);
    }
    len += 12 + 16 * spec.sync.size();
  }
  if (spec.laser) {
    len = align4(len);
    put16(b, 80, static_cast<uint16_t>(len));
    put32(b, len, kMagic);
    put32(b, len + 4, 0xC357);
    put32(b, len + 8, 1);
    putf(b, len + 12, 5000.0f);
    putf(b, len + 16, 40.0f);
    // Only 20 bytes were written; the other 12 stay zero from the buffer's first fill.
    len += 32;
  }
  b.resize(len);
  return b;
}

Bytes motion_packet_v0(const PacketSpec& spec) {
  PacketSpec plain = spec;
  // The header fields copied below do not include the laser offset at byte 80, so the block is
  // left out altogether.
  plain.laser = false;
  const Bytes p = motion_packet(plain);
  Bytes b(164 + (p.size() - 84), 0);
  put32(b, 0, kMagic);
  put32(b, 4, 0xB0E2);
  put32(b, 8, u32(p, 8));
  put32(b, 12, u32(p, 12));
  for (size_t i = 16; i < 64; ++i) b[100 + (i - 16)] = p[i];
  put32(b, 148, u32(p, 64));
  // The header grows from 84 to 164 bytes, so block offsets grow by 80. An offset of 0 means no
  // block and must stay 0.
  auto moved = [](uint32_t offset) { return offset == 0 ? 0u : offset + 80; };
  put16(b, 152, static_cast<uint16_t>(moved(u16(p, 68))));
  put16(b, 154, static_cast<uint16_t>(moved(u16(p, 70))));
  put32(b, 156, moved(u32(p, 72)));
  put16(b, 160, static_cast<uint16_t>(moved(u16(p, 76))));
  put16(b, 162, static_cast<uint16_t>(moved(u16(p, 78))));
  std::copy(p.begin() + 84, p.end(), b.begin() + 164);
  return b;
}

// The first vector is already one step past start: start 0, step 10, count 3 gives 10, 20, 30. A
// following ramp therefore starts at start + step * count. axes must be at least 1.
std::vector<TestVector> ramp(int axes, uint32_t first, int count, int64_t start, int64_t step, int32_t line) {
  std::vector<TestVector> out;
  for (int k = 0; k < count; ++k) {
    TestVector v;
    v.slots.assign(static_cast<size_t>(axes), 0);
    v.slots[0] = start + step * (k + 1);
    v.number = first + static_cast<uint32_t>(k);
    v.line = line;
    out.push_back(v);
  }
  return out;
}

}  // namespace simtest
