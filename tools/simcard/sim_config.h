#pragma once
// What one simulated card is: its identity, channel counts, protocol
// constants, timing and initial inputs. Filled from JSON ("sim.json") or built
// in code by tests; every value has the default of a small generation-1 card.
//
// Choices of ours, where the card's side of the protocol is open:
// - The session keys and the SET_AXIS_CFG signature default to the values the
//   driver uses by default (a test holds them equal).
// - IDENTIFY reply word 20 is the bootloader version (0x0102 by default);
//   reply bytes 24-29 are zero; the session reply's counts A and B are 0.
// - tickUs, the card's time-stamp tick, defaults to 0.02 us (a 50 MHz clock).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace bx::simcard {

// Defaults shared with the driver's protocol constants.
constexpr uint32_t kDefaultSessionKey = 0x5BC1A7E3;         // protocol generation 1
constexpr uint32_t kDefaultSessionKeyLegacy = 0x3A9D0C41;   // every other generation
constexpr uint32_t kDefaultAxisConfigSignature = 0xC3A95E;  // 24 bits, byte 204 = sig << 8 | motor
constexpr uint32_t kDefaultBootloaderGuard = 4301;          // BL_RUN_APPLICATION word 8

constexpr int kMaxMotors = 24;
constexpr int kMaxStatusMotors = 20;  // MOTOR_STATUS addresses motors 0-19
constexpr int kMaxEncoders = 16;
constexpr int kMaxAnalogIn = 16;
constexpr int kMaxAnalogOut = 8;
constexpr int kMaxSpindles = 12;

// One entry of an EtherCAT slave's input data as the card lays it out in
// ECAT_INPUTS. A digital entry carries bits of the slave's input image
// (numbered on across its digital entries, as the host numbers its DI
// points); any other entry carries value. Entries below a byte take one bit.
struct SimEcatEntry {
  int bits = 0;
  bool digital = false;
  uint64_t value = 0;
};

struct SimEcatSlave {
  std::vector<SimEcatEntry> inputs;
};

struct SimCardConfig {
  // Identity (IDENTIFY reply).
  uint16_t board_id = 0x5A10;
  uint16_t firmware = 0x1101;  // BCD
  uint16_t fpga = 0x9DC8;
  uint32_t serial = 1234;
  uint8_t generation = 1;
  uint16_t word20 = 0x0102;
  bool bootloader = false;
  std::string identify_address;  // address field of the IDENTIFY reply; empty: the card's own

  // Channel counts (session reply).
  int motors = 6;
  int encoders = 4;
  int adcs = 2;
  int dacs = 2;
  int stepgens = 6;
  int count_a = 0;
  int count_b = 0;

  float tick_us = 0.02f;
  uint32_t session_key = kDefaultSessionKey;
  uint32_t session_key_legacy = kDefaultSessionKeyLegacy;
  bool legacy_mode = false;  // firmware before host sessions: refuses the current host word with 512
  uint32_t axis_config_signature = kDefaultAxisConfigSignature;

  double servo_hz = 1000.0;  // vectors executed per second (tarvik.servoRateHz; no message carries it)
  // The rate the host plans its vectors for, when the card's clock runs at
  // another (a test's time lapse); 0: servo_hz. Sets the speed check's period.
  double vector_hz = 0.0;
  int fifo_capacity = 2000;     // motion FIFO, vectors
  int command_capacity = 1000;  // command queue, packets
  int link_timeout_ms = 2000;
  int legacy_link_timeout_ms = 7000;

  std::array<uint32_t, 3> inputs{};  // initial digital inputs 0-95 (bit = active)

  // EtherCAT master: the slaves in network order (none: no ECAT_INPUTS), at
  // most 32; wired: each slave's outputs come back as its inputs.
  std::vector<SimEcatSlave> ecat_slaves;
  bool ecat_wired = false;
  // Bootloader (word20 is its version: 0x301 and later read nothing back).
  bool bootloader_reports_board = false;  // IDENTIFY in the bootloader names the board (else 0)
  bool key_page = false;                  // a key page: protected images of key_id
  uint32_t key_id = 0;
  uint32_t programming_key = 0;  // demanded by BL_START; 0: the built-in key of the board
  uint32_t bootloader_guard = kDefaultBootloaderGuard;
  int restart_ms = 1500;   // a restart keeps the card silent this long
  int signature_ms = 200;  // BL_PROT_END is answered after this long

  // The protocol key this card reports in its session reply.
  uint32_t own_session_key() const { return generation == 1 ? session_key : session_key_legacy; }
};

// Cards of the first generation from firmware 11.00 on speak the newer motion
// packet and THC layouts.
inline bool speaks_layout_11(const SimCardConfig& c) { return c.generation == 1 && c.firmware > 0x10FF; }

// Reads a configuration from JSON text. Unknown keys, wrong types and values
// out of range are errors; the message names the key and what it accepts.
// Numbers may be written as JSON numbers or as "0x..." texts.
bool parse_sim_config(const std::string& json_text, SimCardConfig* out, std::string* error);

// The configuration as JSON (every key), for "get config" and tests.
std::string sim_config_to_json(const SimCardConfig& config);

}  // namespace bx::simcard
