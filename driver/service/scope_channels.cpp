/*
 * Hands scope channels to the card for sampling and feeds the samples it returns into the channel
 * rings. tick notices a new generation, maps the requested channels to card sources and sends them
 * as a numbered set; the card's reply is a mask of the channels it serves, and data packets are
 * stored for those. A position in specs_ is also the bit in that mask and the column in a data
 * packet, so specs_ may change only together with setId_. Samples are held back until the first
 * packets have settled the time base between card and PC.
 */
#include "service/scope_channels.h"

#include <algorithm>
#include <cstring>

#include "bx_diag_keys.h"
#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "link/card_protocol.h"
#include "service/variable_poller.h"

namespace bxtarvik {
namespace {

constexpr uint64_t kResendMs = 1000;
constexpr uint64_t kReleaseAfterMs = 1500;
constexpr uint64_t kVariableSettleMs = 100;
constexpr uint32_t kUnsupportedCode = 100;
constexpr size_t kMaxSamplesPerSpec = 64;

// name == prefix + decimal n + suffix, written exactly (no sign, no leading
// zero, no blank), with n in 0..max.
bool matchNumbered(const std::string& name, const char* prefix, const char* suffix, int max, int& n) {
  const size_t p = std::strlen(prefix), s = std::strlen(suffix);
  // The size test demands at least one character between prefix and suffix and keeps the two from
  // overlapping in a short name.
  if (name.size() <= p + s || name.compare(0, p, prefix) != 0 ||
      name.compare(name.size() - s, s, suffix) != 0)
    return false;
  const std::string digits = name.substr(p, name.size() - p - s);
  // Three digits at most keep n below 1000, so the sum cannot overflow. n may be written even when
  // the match fails, so it counts only after a true result.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return false;
  n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= max;
}

void setSource(CardChannelSpec& spec, uint8_t sourceClass, uint8_t valueType, uint16_t index,
               uint32_t parameter) {
  spec.sourceClass = sourceClass;
  spec.valueType = valueType;
  spec.index = index;
  spec.parameter = parameter;
}

// Maps names of values inside the card. "motor3.ferr" becomes class 5, type 6, index 3, parameter
// 0x50000000; "motor20.ferr" is over the limit of 19 and is not mapped.
bool mapCardValueName(const std::string& name, CardChannelSpec& spec) {
  struct MotorValue {
    const char* suffix;
    uint8_t type;
    uint32_t parameter;
    bool isUnsigned;
  };
  static const MotorValue motorValues[] = {
      {".cmd", 6, 0x20000000, false},  {".actual", 6, 0x30000000, false},  {".encoder", 6, 0x40000000, false},
      {".ferr", 6, 0x50000000, false}, {".stepGen", 6, 0x70000000, false}, {".status", 3, 0x80000000, true},
  };
  int n = 0;
  for (const MotorValue& v : motorValues) {
    if (matchNumbered(name, "motor", v.suffix, 19, n)) {
      setSource(spec, 5, v.type, static_cast<uint16_t>(n), v.parameter);
      spec.isUnsigned = v.isUnsigned;
      return true;
    }
  }
  if (matchNumbered(name, "adc", ".mv", 15, n)) {
    setSource(spec, 5, 6, static_cast<uint16_t>(n), 0x60000000);
    return true;
  }
  if (matchNumbered(name, "spindle", ".rpm", 15, n)) {
    setSource(spec, 6, 0x88, static_cast<uint16_t>(n), 0);
    spec.isFloat = true;
    return true;
  }
  if (matchNumbered(name, "io.digIn", "", 2, n) || matchNumbered(name, "io.digOut", "", 1, n)) {
    // Character 6 is the 'I' of "io.digIn" or the 'O' of "io.digOut", which tells apart the two
    // patterns that lead here.
    setSource(spec, name[6] == 'I' ? 1 : 2, 5, static_cast<uint16_t>(n), 0);
    spec.isUnsigned = true;
    return true;
  }
  if (name == bxdiag::kFifoVectors) {
    setSource(spec, 7, 3, 0, 0);
    return true;
  }
  // The three names read the same source word; two of them pick a single bit out of it.
  if (name == bxdiag::kSysBits || name == bxdiag::kSysDriveOn || name == bxdiag::kSysFeedHold) {
    setSource(spec, 4, 5, 0, 0);
    spec.isUnsigned = true;
    if (name == bxdiag::kSysDriveOn) spec.bit = 0;
    if (name == bxdiag::kSysFeedHold) spec.bit = 1;
    return true;
  }
  return false;
}

// Looks the point up in the inputs, then the outputs, then the analog inputs, and takes the first
// hit. False means that the card cannot sample it, and rebuild then leaves the channel out of the
// set.
bool mapPoint(const std::string& device, const std::string& pin, bool invert, const CardPointTables& tables,
              CardChannelSpec& spec) {
  if (tables.planner == nullptr) return false;
  void* point = bxAPI_io_find_point(bxAPI_tp_io(tables.planner), device.c_str(), pin.c_str());
  if (point == nullptr) return false;
  const auto find = [point](const std::vector<std::pair<void*, int>>* list, int limit) {
    // Entries with a number outside the limit are passed over, so a later entry for the same point
    // can still match.
    if (list == nullptr) return -1;
    for (const auto& [handle, number] : *list)
      if (handle == point && number >= 0 && number < limit) return number;
    return -1;
  };
  if (const int n = find(tables.inputs, 96); n >= 0) {
    // Digital points are sampled as 32-bit words: input 37 is bit 5 of word 1.
    setSource(spec, 1, 5, static_cast<uint16_t>(n / 32), 0);
    spec.isUnsigned = true;
    spec.bit = n % 32;
    spec.invert = invert;
    return true;
  }
  if (const int n = find(tables.outputs, 64); n >= 0) {
    setSource(spec, 2, 5, static_cast<uint16_t>(n / 32), 0);
    spec.isUnsigned = true;
    spec.bit = n % 32;
    spec.invert = invert;
    return true;
  }
  // Inversion is applied to single bits only, so an inverted binding to an analog input is not
  // mapped.
  if (invert || tables.analogInputs == nullptr) return false;
  for (size_t i = 0; i < tables.analogInputs->size(); ++i) {
    if ((*tables.analogInputs)[i] != point) continue;
    // The same source as the "adc" names above, but scaled by 0.001: a raw 2500 is shown as 2.5.
    setSource(spec, 5, 6, static_cast<uint16_t>(i), 0x60000000);
    spec.scale = 0.001;
    return true;
  }
  return false;
}

}  // namespace

// A selected bit takes precedence over the number formats: raw 0x20 with bit 5 gives 1, or 0 when
// inverted. Without a bit, 0xFFFFFFFF reads as 4294967295 when unsigned and as -1 when signed.
double decodeChannelValue(const CardChannelSpec& spec, uint32_t raw) {
  double value;
  if (spec.bit >= 0 && spec.bit < 32) {
    const uint32_t bit = (raw >> spec.bit) & 1u;
    value = spec.invert ? 1.0 - bit : bit;
  } else if (spec.isFloat) {
    float f;
    // Copies the bit pattern; a cast would convert the integer's value instead.
    std::memcpy(&f, &raw, sizeof f);
    value = f;
  } else if (spec.isUnsigned) {
    value = raw;
  } else {
    value = static_cast<int32_t>(raw);
  }
  return value * spec.scale;
}

bool mapChannelDescriptor(const ScopeChannelDescriptor& descriptor, const CardPointTables& tables,
                          CardChannelSpec& spec) {
  // The length is bounded because a name that fills its array may have no terminating zero.
  const std::string name(descriptor.name, strnlen(descriptor.name, sizeof descriptor.name));
  switch (descriptor.kind) {
    case 1: {
      // Splits at the last slash, so the device part may contain slashes itself.
      const size_t slash = name.rfind('/');
      if (slash == std::string::npos) return false;
      return mapPoint(name.substr(0, slash), name.substr(slash + 1), false, tables, spec);
    }
    case 2: {
      if (tables.planner == nullptr) return false;
      BxIO* io = bxAPI_tp_io(tables.planner);
      int found = -1;
      const int count = bxAPI_io_binding_count(io);
      // The loop goes on after the first match, since a second enabled binding of the signal rules
      // the channel out.
      for (int i = 0; i < count; ++i) {
        const char* signal = bxAPI_io_binding_signal(io, i);
        if (!bxAPI_io_binding_enabled(io, i) || signal == nullptr || name != signal) continue;
        if (found >= 0) return false;  // bound twice: no single pin to sample
        found = i;
      }
      if (found < 0) return false;
      const char* device = bxAPI_io_binding_device(io, found);
      const char* pin = bxAPI_io_binding_pin(io, found);
      return mapPoint(device ? device : "", pin ? pin : "", bxAPI_io_binding_active_low(io, found), tables,
                      spec);
    }
    case 3:
      return mapCardValueName(name, spec);
    case 4: {
      const uint32_t size = variableTypeSize(descriptor.type);
      if (size == 0) return false;
      // The sum is made in 64 bits so that the check below sees a result beyond 32 bits instead of
      // a wrapped one. Element 3 of a 4-byte type lies 12 bytes after the address; a negative
      // index counts as 0.
      const uint64_t source =
          static_cast<uint64_t>(descriptor.address) +
          static_cast<uint64_t>(size) * static_cast<uint64_t>(std::max(descriptor.index, 0));
      if (source > 0xFFFFFFFFull) return false;
      const bool real = descriptor.type == 8 || descriptor.type == 9;
      setSource(spec, 10, static_cast<uint8_t>(variableWireCode(descriptor.type) + (real ? 0x80 : 0)), 0,
                static_cast<uint32_t>(source));
      spec.isFloat = real;
      spec.isUnsigned = descriptor.type == 1 || descriptor.type == 3 || descriptor.type == 5;
      spec.variable = true;
      return true;
    }
    default:
      return false;
  }
}

void encodeChannelSet(uint8_t* out, uint16_t setId, const CardChannelSpec* specs, int count) {
  std::array<ScopeChannelSource, kChannelSetMaxChannels> sources{};
  for (int i = 0; i < count && i < kChannelSetMaxChannels; ++i) {
    const CardChannelSpec& spec = specs[i];
    sources[static_cast<size_t>(i)] = {spec.sourceClass, spec.valueType, spec.index, spec.parameter};
  }
  encodeChannelSetRequest(out, setId, sources.data(), count);
}

// Buffers are made up front: specs_ never grows past its reserve because rebuild stops at
// kScopeChannels, and each startup buffer has room for a length word followed by one whole
// datagram.
ScopeChannelSet::ScopeChannelSet(ScopePorts* ports) : ports_(ports) {
  specs_.reserve(kScopeChannels);
  startup_.assign(kStartupPackets, std::vector<uint8_t>(kMaxDatagram + sizeof(uint32_t)));
}

// Refuses the numbers 0x1000 to 0x1002, as 4099 is 0x1003. Without ports there is no number to
// check and the answer is yes.
bool ScopeChannelSet::firmwareAllows() const {
  if (ports_ == nullptr) return true;
  const uint16_t firmware = ports_->firmwareNumber();
  return firmware < 0x1000 || firmware >= 4099;
}

// The result points into inputs_ and outputs_, so it describes the card only until the next call
// refills them.
CardPointTables ScopeChannelSet::pointTables() {
  CardPointTables tables;
  if (ports_ == nullptr) return tables;
  inputs_.clear();
  outputs_.clear();
  ports_->cardPoints(inputs_, outputs_);
  tables.planner = ports_->planner();
  tables.inputs = &inputs_;
  tables.outputs = &outputs_;
  tables.analogInputs = &ports_->analogInputHandles();
  return tables;
}

void ScopeChannelSet::release(ScopeShared& shared) {
  for (ChannelRing& ring : shared.channels) ring.cardServed = 0;
  // Clearing the mask is needed as well: takeReply skips a mask it already holds, so the same
  // channels could otherwise not be won back.
  acceptedMask_ = 0;
}

void ScopeChannelSet::rebuild(ScopeShared& shared) {
  release(shared);
  specs_.clear();
  // Collected before the lock is taken, so the ports are not called while it is held.
  const CardPointTables tables = pointTables();
  {
    std::lock_guard<std::mutex> guard(shared.lock);
    for (int c = 0; c < shared.channelCount && c < kScopeChannels && specs_.size() < kScopeChannels; ++c) {
      CardChannelSpec spec;
      // Channels that cannot be mapped are skipped, so positions shift: if channels 0 and 2 map
      // and 1 does not, channel 2 sits at position 1. spec.channel keeps the way back.
      if (!mapChannelDescriptor(shared.descriptors[c], tables, spec)) continue;
      spec.channel = c;
      specs_.push_back(spec);
    }
  }
  // The new number makes takeData drop packets still arriving for the previous set. Held startup
  // packets are discarded below for the same reason, while a time base already found stays in use.
  ++setId_;
  sent_ = false;
  unsupported_ = false;
  startupCount_ = 0;
  nextResend_ = 0;
  firstPacket_ = true;
}

// A count of 0 sends a set without channels, which is how tick ends the sampling.
void ScopeChannelSet::sendSet(const ScopeSend& send, uint64_t now, int count) {
  uint8_t message[kChannelSetBytes];
  encodeChannelSet(message, setId_, specs_.data(), count);
  if (send) send(message, sizeof message);
  nextResend_ = now + kResendMs;
}

void ScopeChannelSet::tick(ScopeShared& shared, uint64_t now, bool active, const ScopeSend& send) {
  const uint32_t generation = shared.generation.load();
  if (static_cast<int32_t>(generation) != generationSeen_) {
    generationSeen_ = static_cast<int32_t>(generation);
    rebuild(shared);
  }
  if (active && !unsupported_ && firmwareAllows() && !specs_.empty()) {
    // The set is repeated every 1000 ms even while data flows. With tick running often, at least
    // one repeat goes out before 1500 ms of silence release the channels.
    if (!sent_ || now >= nextResend_) {
      sendSet(send, now, static_cast<int>(specs_.size()));
      sent_ = true;
    }
    // Data that stopped gives the channels back; the resent set wins them again.
    if (acceptedMask_ != 0 && now - lastData_ > kReleaseAfterMs) release(shared);
    return;
  }
  // sent_ makes the empty set go out once on the change to inactive, not on each tick.
  if (sent_) {
    sendSet(send, now, 0);
    sent_ = false;
  }
  release(shared);
}

void ScopeChannelSet::onReply(ScopeShared& shared, const uint8_t* data, size_t length, uint64_t now) {
  ChannelSetReply reply;
  if (decodeChannelSetReply(data, length, reply)) takeReply(shared, reply, now);
}

void ScopeChannelSet::takeReply(ScopeShared& shared, const ChannelSetReply& reply, uint64_t now) {
  const uint32_t word = reply.word;
  // Code 100 stops further sending until a rebuild or reset clears unsupported_. After another
  // refusal the set is simply sent again when its time comes.
  if (reply.refused) {
    if (word == kUnsupportedCode) unsupported_ = true;
    return;
  }
  // Replies to repeated sets normally bring the same mask. Taking them again would renew lastData_
  // and hide that the data has stopped, and would restart the settling time of the variables.
  if (word == acceptedMask_ && acceptTime_ != 0) return;
  acceptedMask_ = word;
  acceptTime_ = now;
  // Counts the acceptance as data, so the first packet has the full release time to arrive.
  lastData_ = now;
  for (size_t i = 0; i < specs_.size() && i < 32; ++i) {
    // A channel the card no longer accepts goes back to its host producer.
    if ((word & (1u << i)) == 0) {
      shared.channels[specs_[i].channel].cardServed = 0;
      continue;
    }
    shared.channels[specs_[i].channel].cardServed = 1;
    setScopeChannelText(shared, specs_[i].channel, "");
  }
}

void ScopeChannelSet::onData(ScopeShared& shared, const uint8_t* data, size_t length, uint64_t now) {
  ChannelDataPacket packet;
  if (decodeChannelData(data, length, packet)) takeData(shared, packet, now);
}

void ScopeChannelSet::takeData(ScopeShared& shared, const ChannelDataPacket& packet, uint64_t now) {
  const size_t length = packet.length;
  if (!sent_ || acceptedMask_ == 0) return;
  const uint32_t first = packet.first;
  const size_t m = packet.samples;
  // These checks come before lastData_ is renewed, so packets of another set do not keep the
  // channels alive.
  if (packet.setId != setId_ || packet.channels != specs_.size() || m == 0 || !packet.complete) return;
  if (length > kMaxDatagram) return;
  lastData_ = now;
  // Relates the card's sample count to PC milliseconds, taking the last sample as made on arrival:
  // now 5000, first 1200 and 10 samples give 5000 - 1209 = 3791. Delay in transit only makes the
  // offset larger, so the smallest one seen is the best estimate.
  const int64_t offset =
      static_cast<int64_t>(now) - (static_cast<int64_t>(first) + static_cast<int64_t>(m) - 1);
  if (!timeBaseKnown_) {
    timeBase_ = offset;
    timeBaseKnown_ = true;
    drift_ = 0.0;
  } else if (offset < timeBase_) {
    timeBase_ = offset;
    drift_ = 0.0;
  } else if (inOrder_) {
    // The PC clock may run ahead of the card's: the base follows slowly.
    drift_ = std::min(drift_ + static_cast<double>(now - lastPacket_) * 0.0001, 1.0);
    // drift_ gains 0.0001 per millisecond, so it needs 10 s to reach 1 and the base moves up by 1
    // ms at most that often. An offset no more than 1 ms above the base leaves it alone.
    if (drift_ >= 1.0 && offset > timeBase_ + 1) {
      timeBase_ += 1;
      drift_ = 0.0;
    }
  }
  lastPacket_ = now;
  if (inOrder_) {
    storePacket(shared, packet, now);
    return;
  }
  // The index stays in range because the count returns to 0 once kStartupPackets are held, and
  // from then on inOrder_ sends packets past this point.
  std::vector<uint8_t>& copy = startup_[static_cast<size_t>(startupCount_++)];
  const auto held = static_cast<uint32_t>(length);
  std::memcpy(copy.data(), &held, sizeof held);
  std::memcpy(copy.data() + sizeof held, packet.datagram, length);
  if (startupCount_ < kStartupPackets) return;
  // The smallest offset of the first packets is the time base they are all stamped with.
  inOrder_ = true;
  for (int i = 0; i < startupCount_; ++i) {
    const uint8_t* held = startup_[static_cast<size_t>(i)].data();
    uint32_t heldLength = 0;
    std::memcpy(&heldLength, held, sizeof heldLength);
    ChannelDataPacket heldPacket;
    if (decodeChannelData(held + sizeof heldLength, heldLength, heldPacket))
      storePacket(shared, heldPacket, now);
  }
  startupCount_ = 0;
}

// Stamps the samples of one packet and pushes them to the ring of each channel the card serves.
// Callers must have fixed timeBase_ first.
void ScopeChannelSet::storePacket(ScopeShared& shared, const ChannelDataPacket& packet, uint64_t now) {
  const uint32_t first = packet.first;
  const size_t m = packet.samples;
  // Protects the fixed stamps array below.
  if (m > kMaxSamplesPerSpec) return;
  // After a packet with first 1200 and 10 samples, 1210 is expected; any other start marks a gap.
  // The unsigned sum wraps along with the card's counter.
  const bool discontinuity = !firstPacket_ && first != nextExpected_;
  nextExpected_ = first + static_cast<uint32_t>(m);
  int64_t stamps[kMaxSamplesPerSpec];
  for (size_t j = 0; j < m; ++j) {
    int64_t t = timeBase_ + static_cast<int64_t>(first) + static_cast<int64_t>(j);
    // The base can drop between packets, which would send time backwards. With the last stamp at
    // 5000 and the base then 3 lower, sample 1210 would get 4998 and is held at 5000. After a gap
    // the stamps are not held.
    if (!firstPacket_ && !discontinuity && t < lastStamp_) t = lastStamp_;
    stamps[j] = t;
  }
  lastStamp_ = stamps[m - 1];
  const auto generation16 = static_cast<uint16_t>(generationSeen_);
  const bool marked = firstPacket_ || discontinuity;
  for (size_t i = 0; i < specs_.size() && i < 32; ++i) {
    if ((acceptedMask_ & (1u << i)) == 0) continue;
    const CardChannelSpec& spec = specs_[i];
    ChannelRing& ring = shared.channels[spec.channel];
    if (ring.cardServed.load() == 0) continue;
    // A variable's poller may still have a read in flight just after the accept.
    if (spec.variable && now < acceptTime_ + kVariableSettleMs) continue;
    double value = 0.0;
    for (size_t j = 0; j < m; ++j) {
      value = decodeChannelValue(spec, channelDataValue(packet, j, i));
      // Only the first sample of a packet carries the mark for a new start or a gap.
      ring.ring.push(ScopeChannelSample{static_cast<uint32_t>(stamps[j]),
                                        static_cast<uint16_t>(j == 0 && marked ? 1 : 0), generation16,
                                        value});
    }
    ring.reads.fetch_add(static_cast<int32_t>(m));
    ring.lastValue = value;
    ring.rate = 1000.0;
    ring.valid = 1;
  }
  firstPacket_ = false;
}

// Returns to the state before the first packet but keeps specs_, setId_ and the generation seen,
// so the next active tick sends the same set again without a rebuild. The time base is forgotten
// and has to be found from new startup packets. No empty set is sent to the card here.
void ScopeChannelSet::reset(ScopeShared& shared) {
  release(shared);
  sent_ = false;
  unsupported_ = false;
  timeBaseKnown_ = false;
  timeBase_ = 0;
  drift_ = 0.0;
  inOrder_ = false;
  startupCount_ = 0;
  // Zero lets takeReply accept the next mask even when it equals the cleared one.
  acceptTime_ = 0;
  lastData_ = 0;
  firstPacket_ = true;
}

}  // namespace bxtarvik
