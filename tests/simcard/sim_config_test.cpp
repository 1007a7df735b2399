// The card's JSON configuration: every key read, bad values named.

#include <gtest/gtest.h>

#include "sim_config.h"

namespace {

using bx::simcard::parse_sim_config;
using bx::simcard::SimCardConfig;

// Numbers are given both as plain JSON numbers and as 0x texts, and both forms must end up as the
// same kind of value. Three of the keys, countA, countB and the inputs list, have a meaning beyond
// a plain number and are worth care when changed.
TEST(SimCardConfig, ReadsEveryKeyAndHexTexts) {
  SimCardConfig c;
  std::string error;
  ASSERT_TRUE(parse_sim_config(R"({"boardId":"0x5A20","firmware":"0x0746","fpga":29822,"serial":4000000000,
      "generation":0,"word20":"0x0103","bootloader":true,"identifyAddress":"10.77.0.9","motors":24,"encoders":8,
      "adcs":3,"dacs":8,"stepgens":12,"countA":-1,"countB":2,"tickUs":0.025,"sessionKey":"0x11223344",
      "sessionKeyLegacy":5,"legacyMode":true,"axisConfigSignature":"0xABCDEF","servoHz":2000,"vectorHz":500,
      "fifoCapacity":500,"commandCapacity":800,"linkTimeoutMs":1500,"legacyLinkTimeoutMs":6000,"inputs":[0,33,95]})",
                               &c, &error))
      << error;
  EXPECT_EQ(c.board_id, 0x5A20);
  EXPECT_EQ(c.firmware, 0x0746);
  EXPECT_EQ(c.fpga, 29822);
  // Above 2147483647, so reading it through a signed 32-bit integer would spoil it.
  EXPECT_EQ(c.serial, 4000000000u);
  // Generation 0 is what makes own_session_key() return the legacy key 5 at the end, not
  // 0x11223344.
  EXPECT_EQ(c.generation, 0);
  EXPECT_EQ(c.word20, 0x0103);
  EXPECT_TRUE(c.bootloader);
  EXPECT_EQ(c.identify_address, "10.77.0.9");
  EXPECT_EQ(c.motors, 24);
  EXPECT_EQ(c.encoders, 8);
  EXPECT_EQ(c.count_a, -1);
  EXPECT_FLOAT_EQ(c.tick_us, 0.025f);
  EXPECT_EQ(c.session_key, 0x11223344u);
  EXPECT_EQ(c.session_key_legacy, 5u);
  EXPECT_TRUE(c.legacy_mode);
  EXPECT_EQ(c.axis_config_signature, 0xABCDEFu);
  EXPECT_EQ(c.servo_hz, 2000);
  EXPECT_EQ(c.vector_hz, 500);
  EXPECT_EQ(c.fifo_capacity, 500);
  EXPECT_EQ(c.command_capacity, 800);
  EXPECT_EQ(c.link_timeout_ms, 1500);
  // Inputs are packed 32 to a word: 0 is bit 0 of word 0, 33 is bit 1 of word 1, 95 is bit 31 of
  // word 2.
  EXPECT_EQ(c.inputs[0], 1u);
  EXPECT_EQ(c.inputs[1], 2u);
  EXPECT_EQ(c.inputs[2], 0x80000000u);
  // The key this card reports follows its generation.
  EXPECT_EQ(c.own_session_key(), 5u);
}

TEST(SimCardConfig, BadInputIsRefusedWithItsKeyAndRemedy) {
  struct Case {
    const char* json;
    const char* says;
  };
  // Many rows sit just outside a limit: 25 motors where 24 is the most, input 96 after 95,
  // 0x1000000 one past 24 bits. "5A10" fails for want of its 0x, and a vectorHz of 50 falls in the
  // gap between 0 and 100.
  const Case cases[] = {
      {"{", "not valid JSON"},
      {"[1]", "must be a JSON object"},
      {R"({"motor":6})", "unknown card setting \"motor\""},
      {R"({"motors":25})", "card setting \"motors\" is 25 - it must be an integer 0-24"},
      {R"({"motors":2.5})", "it must be an integer 0-24"},
      {R"({"boardId":"0x1FFFF"})", "\"boardId\""},
      {R"({"boardId":"5A10"})", "\"boardId\""},
      {R"({"legacyMode":1})", "true or false"},
      {R"({"identifyAddress":"10.0.0.300"})", "a dotted IPv4 address"},
      {R"({"servoHz":0})", "a number 100-20000"},
      {R"({"vectorHz":50})",
       "card setting \"vectorHz\" is 50 - it must be 0 (the servo rate) or a number 100-20000"},
      {R"({"inputs":[96]})", "active input numbers 0-95"},
      {R"({"axisConfigSignature":"0x1000000"})", "24-bit"},
      {R"({"ecatWired":"yes"})", "\"ecatWired\""},
      {R"({"ecatSlaves":[[{"bits":65}]]})", "\"ecatSlaves\""},
      {R"({"ecatSlaves":[[{"bit":8}]]})", "each a list of input entries"},
      {R"({"ecatSlaves":[{"bits":8}]})", "\"ecatSlaves\""},
  };
  for (const Case& k : cases) {
    SimCardConfig c;
    // Set beforehand so that a parser storing values before it has checked them all would be
    // caught.
    c.motors = 3;
    std::string error;
    EXPECT_FALSE(parse_sim_config(k.json, &c, &error)) << k.json;
    // Only a part of the message is compared, so its wording around that part may change freely.
    EXPECT_NE(error.find(k.says), std::string::npos) << k.json << " gave: " << error;
    EXPECT_EQ(c.motors, 3) << "a refused configuration changes nothing";
  }
}

TEST(SimCardConfig, EtherCatSlaveLayoutsRoundTrip) {
  SimCardConfig c;
  std::string error;
  ASSERT_TRUE(parse_sim_config(R"({"ecatWired":true,"ecatSlaves":[[{"bits":1,"digital":true},{"bits":16,
      "value":"0x437"}],[]]})",
                               &c, &error))
      << error;
  EXPECT_TRUE(c.ecat_wired);
  // The second slave has an empty input list and still counts as a slave.
  ASSERT_EQ(c.ecat_slaves.size(), 2u);
  ASSERT_EQ(c.ecat_slaves[0].inputs.size(), 2u);
  EXPECT_TRUE(c.ecat_slaves[0].inputs[0].digital);
  EXPECT_EQ(c.ecat_slaves[0].inputs[1].bits, 16);
  EXPECT_EQ(c.ecat_slaves[0].inputs[1].value, 0x437u);
  SimCardConfig again;
  ASSERT_TRUE(parse_sim_config(bx::simcard::sim_config_to_json(c), &again, &error)) << error;
  // Compares the texts of both configurations, so whatever the writer puts out must be read back
  // to the same value.
  EXPECT_EQ(bx::simcard::sim_config_to_json(again), bx::simcard::sim_config_to_json(c));
}

}  // namespace
