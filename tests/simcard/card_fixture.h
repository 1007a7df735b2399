#pragma once
// A simulated card on 127.0.0.1 with a scripted host beside it.

#include <gtest/gtest.h>

#include <memory>

#include "card_client.h"
#include "sim_card.h"

namespace simtest {

class CardTest : public ::testing::Test {
 protected:
  void start(const bx::simcard::SimCardConfig& config = {}) {
    card = std::make_unique<bx::simcard::SimCard>(config);
    ASSERT_TRUE(card->start()) << card->error();
    client = std::make_unique<CardClient>(card->port());
  }

  // A session, then an arm of mask; true when both were answered with replies.
  bool session_and_arm(uint16_t mask, uint32_t session = 0x1235) {
    if (!client->open_session(session)) return false;
    const auto a = client->request(enable_drive(true, session, mask));
    return a && refusal_code(*a) < 0;
  }

  uint64_t violations() const { return card->counters().violations; }

  std::unique_ptr<bx::simcard::SimCard> card;
  std::unique_ptr<CardClient> client;
};

}  // namespace simtest
