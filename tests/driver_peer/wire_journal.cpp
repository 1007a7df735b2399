#include "driver_peer/wire_journal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "motion_packet.h"
#include "wire.h"

namespace drivertest {
namespace {

using bx::simcard::get_u16;
using bx::simcard::get_u32;
namespace msg = bx::simcard::msg;

constexpr size_t kHeaderBytes = 84;  // the packet header the scenario's firmware reads
constexpr uint32_t kExtraFloatFlag = 0x20;

// Fields masked per message id: [from, to) byte ranges.
struct Mask {
  uint16_t id;
  size_t from, to;
};
constexpr Mask kMasks[] = {
    {msg::kSetSessionId, 8, 12},  // the session id the driver drew
    {msg::kEnableDrive, 12, 16},  // the same id
};

// Polls the driver repeats on its own clock, the same bytes each time.
constexpr uint16_t kLadderStatus = 0xB190;

std::string idText(uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", id);
  return text;
}

// Bytes in wire order, four to a group; masked bytes as "**".
std::string hex(const uint8_t* data, size_t size, const std::vector<bool>* masked = nullptr) {
  std::string out;
  out.reserve(size * 2 + size / 4);
  char byte[4];
  for (size_t i = 0; i < size; ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    if (masked != nullptr && i < masked->size() && (*masked)[i]) {
      out += "**";
      continue;
    }
    std::snprintf(byte, sizeof byte, "%02X", data[i]);
    out += byte;
  }
  return out;
}

}  // namespace

WireJournal::WireJournal(int slots) : slots_(std::clamp(slots, 1, bx::simcard::kMaxMotors)) {}

void WireJournal::beginPhase(const std::string& name) { phases_.push_back(Phase{name, {}}); }

void WireJournal::problem(const std::string& text) {
  problems_.push_back("phase " + phases_.back().name + ": " + text);  // take() opened a phase
}

void WireJournal::changed(std::map<std::string, Kind>& kinds, const std::string& kind,
                          const std::string& entry) {
  Kind& k = kinds[kind];
  if (k.any && k.last == entry) return;
  k.any = true;
  k.last = entry;
  k.entries.push_back(entry);
}

void WireJournal::take(const std::vector<uint8_t>& bytes) {
  if (phases_.empty()) beginPhase("start");
  ++taken_;
  if (bytes.size() < 8) {
    problem("a datagram of " + std::to_string(bytes.size()) + " bytes");
    return;
  }
  const uint16_t id = get_u16(bytes.data() + 4);
  if (id == msg::kMotionPacket) {
    motionPacket(bytes);
  } else if (id == msg::kMotionPacketV0) {
    problem("a motion packet in the older layout, which this journal does not take apart");
  } else {
    message(id, bytes);
  }
}

void WireJournal::message(uint16_t id, const std::vector<uint8_t>& bytes) {
  std::vector<bool> masked(bytes.size(), false);
  for (const Mask& m : kMasks) {
    if (m.id != id) continue;
    for (size_t i = m.from; i < std::min(m.to, bytes.size()); ++i) masked[i] = true;
  }
  const std::string entry = hex(bytes.data(), bytes.size(), &masked);
  const std::string kind = idText(id);
  if (id == kLadderStatus) {
    if (onceSeen_[kind].insert(entry).second) once_[kind].entries.push_back(entry);
    return;
  }
  changed(phases_.back().kinds, kind, entry);
}

// A packet with vectors whose sequence number went out before is the card's
// resend request being served: it must be the packet sent then.
bool WireJournal::sentAgain(uint16_t sequence, const std::vector<uint8_t>& bytes) {
  if (sequenceKnown_ && sequence == nextSequence_) {
    sentPackets_[sequence] = bytes;
    ++nextSequence_;
    return false;
  }
  if (sequenceKnown_ && sequence != 0) {
    const auto first = sentPackets_.find(sequence);
    if (first != sentPackets_.end()) {
      if (first->second != bytes)
        problem("packet " + std::to_string(sequence) + " sent again with other bytes");
      return true;
    }
    problem("packet sequence " + std::to_string(sequence) + " where " + std::to_string(nextSequence_) +
            " was due");
  }
  // The stream starts again at 0 (arming, the restart after a probe strike).
  sequenceKnown_ = true;
  sentPackets_.clear();
  sentPackets_[sequence] = bytes;
  nextSequence_ = static_cast<uint16_t>(sequence + 1);
  return false;
}

void WireJournal::motionPacket(const std::vector<uint8_t>& bytes) {
  const uint8_t* d = bytes.data();
  const size_t n = bytes.size();
  if (n < kHeaderBytes + 16) {
    problem("a motion packet of " + std::to_string(n) + " bytes");
    return;
  }
  const uint32_t countWord = get_u32(d + kHeaderBytes + 8);
  const uint16_t count = static_cast<uint16_t>(countWord & 0xFFFF);
  if (count > 0 && sentAgain(static_cast<uint16_t>(countWord >> 16), bytes)) return;

  changed(stream_, "B0E3/outputs", hex(d + 8, 8));
  changed(stream_, "B0E3/spindles", hex(d + 16, 48));
  changed(stream_, "B0E3/flags", hex(d + 64, 4));
  // The packet value is the feed of the segment running when the packet was
  // built; between moves nothing runs and it is 0.
  if (count > 0 && get_u32(d + kHeaderBytes + 16) != 0)
    changed(stream_, "B0E3/value", hex(d + kHeaderBytes + 16, 4));
  vectors(d, n);
  blocks(d, n);
}

void WireJournal::vectors(const uint8_t* d, size_t n) {
  bx::simcard::DecodedPacket p;
  std::vector<std::string> broken;
  if (!bx::simcard::decode_motion_packet(d, n, slots_, &p, &broken)) {
    problem("a motion packet whose vectors cannot be read");
    return;
  }
  const bool extra = (p.flags & kExtraFloatFlag) != 0;
  for (const bx::simcard::DecodedVector& v : p.vectors) {
    if (v.number == 1) {
      runOfNumber_.clear();
    } else if (v.number != lastNumber_ + 1) {
      problem("vector " + std::to_string(v.number) + " follows vector " + std::to_string(lastNumber_));
    }
    lastNumber_ = v.number;
    // A group of vectors carries the line of its first vector, and where a
    // group begins follows the packet: the lines are a stream of their own,
    // without the 0 of vectors that did not move.
    if (v.line != 0) changed(stream_, "B0E3/lines", std::to_string(v.line));
    bool standing = haveLastPosition_;
    for (int s = 0; s < slots_ && standing; ++s)
      standing = v.thousandths[static_cast<size_t>(s)] == lastPosition_[static_cast<size_t>(s)];
    if (!standing) {
      std::string entry;
      for (int s = 0; s < slots_; ++s)
        entry += (s > 0 ? " " : "") + std::to_string(v.thousandths[static_cast<size_t>(s)]);
      if (extra) {
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, " x%.9g", static_cast<double>(v.extra));
        entry += ratio;
      }
      // Every new position is an entry, also one equal to the entry before
      // the last: the dedupe of the other streams would fold a return.
      Kind& k = stream_["B0E3/vectors"];
      k.entries.push_back(entry);
      k.any = true;
      ++runs_;
      std::copy_n(v.thousandths.begin(), slots_, lastPosition_.begin());
      haveLastPosition_ = true;
    }
    runOfNumber_.push_back(runs_ - 1);
  }
}

void WireJournal::blocks(const uint8_t* d, size_t n) {
  struct Block {
    const char* kind;
    uint16_t id;
    size_t offset;
  };
  const Block list[] = {
      {"B0E3/B0DD", msg::kAxisFormat, get_u16(d + 68)},
      {"B0E3/B0D8", msg::kEcatOutBits, get_u16(d + 70)},
      {"B0E3/B0DA", msg::kEcatOutValues, get_u32(d + 72)},
      {"B0E3/C356", msg::kLadderExchange, get_u16(d + 76)},
      {"B0E3/C2D3", msg::kSyncOutputs, get_u16(d + 78)},
      {"B0E3/C357", msg::kLaserPwm, get_u16(d + 80)},
      {"B0E3/C358", msg::kThcParams, get_u16(d + 82)},
  };
  for (const Block& b : list) {
    if (b.offset == 0) {
      // A block that carries state is absent for a reason ("-"); one that
      // carries events is absent between them.
      if (b.id != msg::kSyncOutputs && b.id != msg::kLadderExchange) changed(stream_, b.kind, "-");
      continue;
    }
    if (b.offset + 12 > n || get_u16(d + b.offset + 4) != b.id) {
      problem(std::string(b.kind) + " not at byte " + std::to_string(b.offset));
      continue;
    }
    const uint8_t* at = d + b.offset;
    size_t size = 0;
    switch (b.id) {
      case msg::kAxisFormat:
        size = 8 + 8 * static_cast<size_t>(slots_);
        break;
      case msg::kSyncOutputs:
        size = 12 + 16 * static_cast<size_t>(std::min<uint32_t>(get_u32(at + 8), 64));
        break;
      case msg::kLadderExchange:
        size =
            b.offset + 16 <= n ? 16 + 12 * static_cast<size_t>(std::min<uint32_t>(get_u32(at + 12), 64)) : 16;
        break;
      case msg::kLaserPwm:
        size = 32;
        break;
      case msg::kThcParams:
        size = 48;
        break;
      default:
        size = 12 + ((static_cast<size_t>(get_u32(at + 8)) + 3) & ~size_t{3});
        break;
    }
    if (b.offset + size > n) {
      problem(std::string(b.kind) + " runs past the end of the packet");
      continue;
    }
    std::vector<uint8_t> block(at, at + size);
    std::vector<bool> masked(size, false);
    if (b.id == msg::kSyncOutputs) {
      // The vector an entry rides with, as its run in the vector stream.
      for (size_t e = 12; e + 16 <= size; e += 16) {
        const uint32_t number = get_u32(block.data() + e);
        const int64_t run = number >= 1 && number <= runOfNumber_.size() ? runOfNumber_[number - 1] : -1;
        if (run < 0)
          problem("a synchronized output change names vector " + std::to_string(number) + ", not sent");
        bx::simcard::put_u32(block.data() + e, static_cast<uint32_t>(run));
      }
    } else if (b.id == msg::kLadderExchange) {
      // A change the card has not confirmed within 250 ms goes again, in a
      // block of its own or beside a newer change: each register is a stream
      // of its own, and the block's sequence and entry count are masked.
      for (size_t e = 16; e + 12 <= size; e += 12)
        changed(stream_, std::string(b.kind) + "/" + hex(block.data() + e, 4).substr(0, 8),
                hex(block.data() + e, 12));
      std::fill(masked.begin() + 8, masked.begin() + 16, true);
      block.resize(16);
      masked.resize(16);
    }
    changed(stream_, b.kind, hex(block.data(), block.size(), &masked));
  }
}

std::string WireJournal::text() const {
  std::ostringstream out;
  auto kinds = [&](const std::map<std::string, Kind>& list) {
    for (const auto& [kind, k] : list) {
      for (size_t i = 0; i < k.entries.size(); ++i) out << kind << ' ' << i << ' ' << k.entries[i] << '\n';
    }
  };
  for (const Phase& p : phases_) {
    out << "phase " << p.name << '\n';
    kinds(p.kinds);
  }
  out << "stream\n";
  kinds(stream_);
  out << "once\n";
  kinds(once_);
  return out.str();
}

namespace {

// The entries of one message id in one section of a journal text.
struct Group {
  std::string section, kind;
  std::vector<std::string> entries;
};

// "#" lines are comments; "phase NAME", "stream" and "once" open a section;
// every other line is "ID INDEX ENTRY".
std::vector<Group> groups(const std::string& text) {
  std::vector<Group> out;
  std::map<std::pair<std::string, std::string>, size_t> at;
  std::istringstream in(text);
  std::string line, section = "(before any phase)";
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("phase ", 0) == 0 || line == "stream" || line == "once") {
      section = line;
      continue;
    }
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    const std::string kind = line.substr(0, a);
    const std::string entry = b == std::string::npos ? "" : line.substr(b + 1);
    const auto key = std::make_pair(section, kind);
    const auto found = at.find(key);
    if (found == at.end()) {
      at[key] = out.size();
      out.push_back(Group{section, kind, {entry}});
    } else {
      out[found->second].entries.push_back(entry);
    }
  }
  return out;
}

// The bytes of an entry in hex ("**" as -1); empty when it is not hex.
std::vector<int> entryBytes(const std::string& entry) {
  std::vector<int> bytes;
  for (size_t i = 0; i < entry.size();) {
    if (entry[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 1 >= entry.size()) return {};
    const std::string pair = entry.substr(i, 2);
    if (pair == "**") {
      bytes.push_back(-1);
    } else {
      char* end = nullptr;
      const long v = std::strtol(pair.c_str(), &end, 16);
      if (end != pair.c_str() + 2) return {};
      bytes.push_back(static_cast<int>(v));
    }
    i += 2;
  }
  return bytes;
}

std::string byteText(const std::vector<int>& bytes, size_t from, size_t to) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = from; i < std::min(to, bytes.size()); ++i) {
    if (i > from && (i - from) % 4 == 0) out += ' ';
    if (bytes[i] < 0) {
      out += "**";
    } else {
      out += digits[(bytes[i] >> 4) & 0xF];
      out += digits[bytes[i] & 0xF];
    }
  }
  return out;
}

// Where two entries of one message differ.
std::string entryDifference(const std::string& expected, const std::string& got) {
  const std::vector<int> eb = entryBytes(expected), gb = entryBytes(got);
  std::ostringstream out;
  if (!eb.empty() && !gb.empty()) {
    size_t at = 0;
    while (at < eb.size() && at < gb.size() && eb[at] == gb[at]) ++at;
    const size_t from = at & ~size_t{3};
    out << "\n  first difference at byte " << at << "; bytes " << from << "-" << from + 15 << " expected ["
        << byteText(eb, from, from + 16) << "], got [" << byteText(gb, from, from + 16) << "] (" << eb.size()
        << " bytes expected, " << gb.size() << " got)";
  }
  out << "\n  expected: " << expected.substr(0, 700) << "\n  got:      " << got.substr(0, 700);
  return out.str();
}

}  // namespace

std::string firstDifference(const std::string& expectedText, const std::string& gotText) {
  const std::vector<Group> expected = groups(expectedText), got = groups(gotText);
  // Every message of either journal, in the order the expected one lists them.
  std::vector<std::pair<const Group*, const Group*>> pairs;
  for (const Group& e : expected) {
    const Group* match = nullptr;
    for (const Group& g : got)
      if (g.section == e.section && g.kind == e.kind) match = &g;
    pairs.emplace_back(&e, match);
  }
  for (const Group& g : got) {
    bool known = false;
    for (const Group& e : expected) known |= g.section == e.section && g.kind == e.kind;
    if (!known) pairs.emplace_back(nullptr, &g);
  }
  static const std::vector<std::string> none;
  std::ostringstream first, all;
  int differing = 0;
  for (const auto& [e, g] : pairs) {
    const std::vector<std::string>& ee = e != nullptr ? e->entries : none;
    const std::vector<std::string>& ge = g != nullptr ? g->entries : none;
    if (ee == ge) continue;
    const Group& which = e != nullptr ? *e : *g;
    all << "\n  " << which.section << ", message " << which.kind << ": " << ee.size() << " entries expected, "
        << ge.size() << " got";
    if (differing++ > 0) continue;
    size_t k = 0;
    while (k < ee.size() && k < ge.size() && ee[k] == ge[k]) ++k;
    first << "first difference: " << which.section << ", message " << which.kind << ", entry #" << k;
    if (k < ee.size() && k < ge.size()) {
      first << entryDifference(ee[k], ge[k]);
    } else if (k < ee.size()) {
      first << ": the entry is missing\n  expected: " << ee[k].substr(0, 700);
    } else {
      first << ": an entry more\n  got:      " << ge[k].substr(0, 700);
    }
  }
  if (differing == 0) return "";
  return first.str() + "\nmessages that differ:" + all.str();
}

}  // namespace drivertest
