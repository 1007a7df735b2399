#pragma once
// The card as a recording: every datagram a part sends is kept, nothing ever
// answers. Header only, so that fuzz targets need not link the test support.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "link/card_link.h"
#include "wire/byte_order.h"
#include "wire/message_ids.h"

namespace bxtest {

class RecordingCard final : public bxtarvik::CardLink {
 public:
  bool sendToCard(const uint8_t* data, size_t size) override {
    sent.emplace_back(data, data + size);
    return true;
  }
  int receiveFromCard(uint8_t*, size_t, int) override { return 0; }
  // Datagrams sent so far whose message id (bytes 4-7, sequence bits cut) is
  // base.
  int count(uint32_t base) const {
    return static_cast<int>(std::count_if(sent.begin(), sent.end(), [base](const std::vector<uint8_t>& d) {
      return d.size() >= 8 && bxtarvik::baseId(bxtarvik::getU32(d.data() + 4)) == base;
    }));
  }
  // What was sent since the last call.
  std::vector<std::vector<uint8_t>> take() {
    std::vector<std::vector<uint8_t>> out;
    out.swap(sent);
    return out;
  }
  std::vector<std::vector<uint8_t>> sent;
};

}  // namespace bxtest
