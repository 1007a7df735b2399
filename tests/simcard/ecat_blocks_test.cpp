// The card's reading of the EtherCAT output blocks: images and values it
// keeps, and the deviations it names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_core.h"
#include "no_outbox.h"

namespace bx::simcard {
namespace {

// Builds EtherCAT output blocks byte by byte and hands them in pairs, bits then values, straight
// to take_ecat_blocks on a CardCore, with no client or tick involved. A block is four fixed bytes,
// the id and the data length, both little-endian, then the data, zero-padded to a multiple of
// four; the length leaves the padding out. Well-formed pairs are checked through the slave state,
// malformed ones through the violation texts.
std::vector<uint8_t> block(uint32_t id, std::vector<uint8_t> data, int declared = -1) {
  // A negative declared takes the real size; 40 over a single data byte makes the header claim
  // more than the block holds.
  const uint32_t n = declared < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(declared);
  std::vector<uint8_t> out = {0xBB, 0x21, 0x43, 0xAA};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(id >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), data.begin(), data.end());
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

std::vector<uint8_t> bits(std::vector<uint8_t> data, int declared = -1) {
  return block(0xB0D8, data, declared);
}
std::vector<uint8_t> values(std::vector<uint8_t> data, int declared = -1) {
  return block(0xB0DA, data, declared);
}

TEST(SimCardEcatBlocks, ImagesAndValuesOfWellFormedBlocks) {
  NoOutbox outbox;
  SimCardConfig config;
  config.ecat_wired = true;
  CardCore card(config, &outbox);
  // Each entry is slave number, byte count, data, and 0xFF ends the list. Slave n lands at index n
  // - 1, so slave 3 is slaves[2].
  take_ecat_blocks(card, bits({1, 2, 0x11, 0x08, 3, 1, 0x80, 0xFF}),
                   values({1, 4, 0xE8, 0x03, 0x00, 0x00, 1, 2, 0xFE, 0xFF, 3, 0, 0xFF}));
  EXPECT_TRUE(card.violation_texts().empty());
  const auto& slaves = card.state().ecat.slaves;
  EXPECT_EQ(slaves[0].out_bytes, 2);
  EXPECT_EQ(slaves[0].out[0], 0x11);
  EXPECT_EQ(slaves[0].out[1], 0x08);
  EXPECT_EQ(slaves[0].in[1], 0x08);  // wired
  EXPECT_EQ(slaves[2].out[0], 0x80);
  // Both entries name slave 1 and keep their order: E8 03 00 00 is 0x3E8, 1000, and FE FF is -2,
  // signed at its own two-byte width.
  EXPECT_EQ(slaves[0].values, (std::vector<int64_t>{1000, -2}));
  // A count of 0 still yields an entry, with value 0.
  EXPECT_EQ(slaves[2].values, (std::vector<int64_t>{0}));
}

TEST(SimCardEcatBlocks, DeviationsAreNamed) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bits;
    std::vector<uint8_t> values;
    const char* violation;
  };
  std::vector<uint8_t> seventeen = {1, 17};
  // Two header bytes plus 17 data bytes make 19, so the count is the only deviation.
  seventeen.resize(19, 0);
  seventeen.push_back(0xFF);
  const std::vector<Case> cases = {
      {"no end mark", bits({1, 1, 0x01}), values({0xFF}), "ECAT_OUT_BITS: no end mark"},
      {"end mark early", bits({0xFF, 0}), values({0xFF}), "ECAT_OUT_BITS: end mark at data byte 0"},
      {"count of 0 bits", bits({1, 0, 0xFF}), values({0xFF}), "ECAT_OUT_BITS: slave 1 carries 0 bytes"},
      {"count of 17 bits", bits(seventeen), values({0xFF}), "ECAT_OUT_BITS: slave 1 carries 17 bytes"},
      {"value of 9 bytes", bits({0xFF}), values({1, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}),
       "ECAT_OUT_VALUES: slave 1 carries 9 bytes"},
      {"slave 33", bits({33, 1, 0, 0xFF}), values({0xFF}), "slave number 33 outside 1-32"},
      {"slaves out of order", bits({2, 1, 0, 1, 1, 0, 0xFF}), values({0xFF}), "slave 1 after slave 2"},
      {"length past the block", bits({0xFF}, 40), values({0xFF}), "does not fit the block"},
      {"values block missing", bits({0xFF}), {}, "one EtherCAT output block without the other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh card per case keeps an earlier case's texts from satisfying this one.
    NoOutbox outbox;
    CardCore card(SimCardConfig{}, &outbox);
    take_ecat_blocks(card, c.bits, c.values);
    bool found = false;
    for (const auto& [text, n] : card.violation_texts())
      found = found || text.find(c.violation) != std::string::npos;
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace bx::simcard
