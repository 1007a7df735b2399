// The card as an EtherCAT master: the host's two output blocks of each motion
// packet become per-slave output images and values (checked entry by entry),
// every status period the slaves' inputs go out in one ECAT_INPUTS datagram
// laid out from the configured slave entries, and SYSTEM_STATUS carries the
// master's state. Wired slaves feed their outputs back as inputs.

#include <algorithm>
#include <string>

#include "card_core.h"
#include "wire.h"

namespace bx::simcard {
namespace {

constexpr uint16_t kEcatInputs = 0xC11F;
constexpr uint8_t kEndMark = 0xFF;
constexpr int kSlaves = 32;

// The items of one block: slave number, count, count bytes; then the end
// mark as the last data byte. Each item goes to take(slave, data, count).
// Violations are counted under the block's name.
template <typename Take>
bool walk_block(CardCore& card, const std::vector<uint8_t>& block, const char* name, int max_count,
                Take take) {
  const auto bad = [&](const std::string& text) { card.violation(std::string(name) + ": " + text); };
  if (block.size() < 12) return false;
  const size_t n = get_u32(block.data() + 8);
  if (n < 1 || 12 + n > block.size()) {
    bad("data length " + std::to_string(n) + " does not fit the block");
    return false;
  }
  const uint8_t* d = block.data() + 12;
  size_t i = 0;
  int last_slave = 0;
  while (i < n) {
    const int slave = d[i];
    if (slave == kEndMark) {
      if (i != n - 1)
        bad("end mark at data byte " + std::to_string(i) + ", not at the last of " + std::to_string(n));
      return true;
    }
    if (slave < 1 || slave > kSlaves) bad("slave number " + std::to_string(slave) + " outside 1-32");
    if (slave < last_slave)
      bad("slave " + std::to_string(slave) + " after slave " + std::to_string(last_slave));
    last_slave = slave;
    if (i + 1 >= n) break;
    const int count = d[i + 1];
    if (count > max_count || (max_count == 16 && count < 1))
      bad("slave " + std::to_string(slave) + " carries " + std::to_string(count) + " bytes");
    if (i + 2 + static_cast<size_t>(count) >= n) break;
    if (slave >= 1 && slave <= kSlaves && count <= max_count) take(slave, d + i + 2, count);
    i += 2 + static_cast<size_t>(count);
  }
  bad("no end mark within " + std::to_string(n) + " data bytes");
  return false;
}

void take_bits(CardCore& card, const std::vector<uint8_t>& block) {
  EcatState& e = card.state().ecat;
  ++e.bits_blocks;
  walk_block(card, block, "ECAT_OUT_BITS", 16, [&](int slave, const uint8_t* bytes, int count) {
    EcatSlaveImage& image = e.slaves[static_cast<size_t>(slave - 1)];
    image.out.fill(0);
    std::copy_n(bytes, count, image.out.begin());
    image.out_bytes = count;
    if (card.config().ecat_wired) image.in = image.out;
  });
}

void take_values(CardCore& card, const std::vector<uint8_t>& block) {
  EcatState& e = card.state().ecat;
  ++e.values_blocks;
  for (EcatSlaveImage& image : e.slaves) {
    image.values.clear();
    image.value_bytes.clear();
  }
  walk_block(card, block, "ECAT_OUT_VALUES", 8, [&](int slave, const uint8_t* bytes, int count) {
    uint64_t raw = 0;
    for (int k = 0; k < count; ++k) raw |= static_cast<uint64_t>(bytes[k]) << (8 * k);
    if (count > 0 && count < 8 && ((raw >> (8 * count - 1)) & 1u) != 0) raw |= ~uint64_t{0} << (8 * count);
    EcatSlaveImage& image = e.slaves[static_cast<size_t>(slave - 1)];
    image.values.push_back(static_cast<int64_t>(raw));
    image.value_bytes.push_back(count);
  });
}

// Bit `bit` of a 16-byte image (0 beyond it).
uint64_t image_bit(const std::array<uint8_t, 16>& image, int bit) {
  return bit >= 0 && bit < 128 ? (image[static_cast<size_t>(bit / 8)] >> (bit % 8)) & 1u : 0;
}

// Byte cursor and bit cursor run on across the slaves; a byte-sized entry
// after a partly used byte starts in that byte, as the host reads it.
std::vector<uint8_t> lay_out_inputs(const CardCore& card) {
  std::vector<uint8_t> data;
  size_t byte = 0;
  int bit = 0;
  const auto& slaves = card.config().ecat_slaves;
  for (size_t s = 0; s < slaves.size() && s < static_cast<size_t>(kSlaves); ++s) {
    const EcatSlaveImage& image = card.state().ecat.slaves[s];
    int running = 0;
    for (const SimEcatEntry& entry : slaves[s].inputs) {
      const int bits = std::max(entry.bits, 0);
      const int q = bits / 8;
      if (q > 8) continue;
      if (bit == 8) {
        bit = 0;
        ++byte;
      }
      uint64_t value = entry.value;
      if (entry.digital) {
        value = 0;
        const int taken = q >= 1 ? 8 * q : 1;
        for (int k = 0; k < taken; ++k) value |= image_bit(image.in, running + k) << k;
        running += bits;
      }
      if (q >= 1) {
        bit = 0;
        data.resize(std::max(data.size(), byte + static_cast<size_t>(q)));
        for (int k = 0; k < q; ++k)
          data[byte + static_cast<size_t>(k)] = static_cast<uint8_t>(value >> (8 * k));
        byte += static_cast<size_t>(q);
      } else if (bits > 0) {
        data.resize(std::max(data.size(), byte + 1));
        data[byte] = static_cast<uint8_t>((data[byte] & ~(1u << bit)) | ((value & 1u) << bit));
        ++bit;
      }
    }
  }
  if (data.empty()) data.push_back(0);
  return data;
}

void send_inputs(CardCore& card) {
  if (card.config().ecat_slaves.empty() || !card.state().session.active) return;
  const std::vector<uint8_t> data = lay_out_inputs(card);
  std::vector<uint8_t> datagram(8 + data.size());
  put_u32(datagram.data(), kFrameMagic);
  put_u32(datagram.data() + 4, kEcatInputs);
  std::copy(data.begin(), data.end(), datagram.begin() + 8);
  ++card.state().ecat.inputs_sent;
  card.send_to_host(datagram.data(), std::min(datagram.size(), static_cast<size_t>(kMaxDatagram)));
}

void fill_ecat_status(const CardCore& card, uint8_t* s) {
  const EcatState& e = card.state().ecat;
  put_i32(s + 112, e.error_code);
  put_u32(s + 116, e.error_vendor);
  put_u32(s + 120, e.error_device);
  put_u32(s + 124, e.error_index);
  put_u32(s + 132, e.master_status);
  for (size_t i = 0; i < e.slave_words.size(); ++i) put_u16(s + 136 + 2 * i, e.slave_words[i]);
}

void reset_ecat(CardCore& card, ResetReason reason) {
  if (reason != ResetReason::kReboot) return;
  EcatState& e = card.state().ecat;
  for (EcatSlaveImage& image : e.slaves) image = EcatSlaveImage{};
}

}  // namespace

void take_ecat_blocks(CardCore& card, const std::vector<uint8_t>& bits, const std::vector<uint8_t>& values) {
  if (!bits.empty()) take_bits(card, bits);
  if (!values.empty()) take_values(card, values);
  if (bits.empty() != values.empty()) card.violation("one EtherCAT output block without the other");
}

void register_ethercat_area(CardCore& card) {
  card.add_status_filler(fill_ecat_status);
  card.add_status_hook(send_inputs);
  card.add_reset_hook(reset_ecat);
}

}  // namespace bx::simcard
