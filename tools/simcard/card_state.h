#pragma once
// The simulated card's state: session, drive, inputs and faults, and per
// motor the records the host downloaded and the positions the card reports.
// Plain records; CardCore owns one and the message handlers change it.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "bootloader_state.h"
#include "cycle_state.h"
#include "ladder_state.h"
#include "motion_state.h"
#include "platform/udp_socket.h"
#include "scope_state.h"
#include "sim_config.h"
#include "thc_state.h"

namespace bx::simcard {

// A SET_AXIS_CFG as the card keeps it.
struct AxisRecord {
  bool present = false;
  std::array<uint8_t, 208> raw{};
  bool loop_on = false;
  int32_t motor = 0;
  int32_t source = 0;  // command source: 3 = the host's motion stream
  float input_gain = 0;
  int32_t feedback_src = 0;
  int32_t feedback_id = 0;
  float feedback_gain = 0;
  int32_t output_type = 0;  // 0 none, 1 step generator, 2 analog, 3 EtherCAT
  int32_t output_id = 0;
  int32_t soem_id = 0;
  int16_t amp_enable = -1;  // output index, -1 none
  int16_t limit_lo = -1;    // input word: index in bits 0-14, bit 15 active-low; -1 none
  int16_t limit_hi = -1;
  int16_t home_sensor = -1;
  int32_t backlash = 0;
  int32_t backlash_speed = 0;
  float scale = 0;  // counts per unit
  float acceleration = 0;
  float velocity = 0;
  int32_t mfe = 0;
  int32_t motion_threshold = 0;
  int32_t absolute_encoder_offset = 0;
  bool absolute_encoder = false;
  int32_t alignment_threshold = 0;
  int32_t alignment_velocity = 0;
};

// A SET_AXIS_PID as the card keeps it.
struct PidRecord {
  bool present = false;
  bool loop_on = false;
  std::array<int32_t, 8> gains{};  // p, i, d, deadband, max error I, bias, velocity FF, low-pass
  int32_t mfe = 0;
};

struct MotorState {
  AxisRecord axis;
  PidRecord pid;
  double actual = 0;  // motor units
  double commanded = 0;
  double stepgen = 0;
  double encoder = 0;
  int32_t following_error = 0;
  int32_t last_vector = 0;         // number of the last vector this motor executed
  int64_t last_move_tick = -1000;  // tick of its last change of position
  uint16_t forced_status = 0;      // status bits injected by the test
  int bad_position_reports = 0;    // status reports left that carry bad_position instead
  double bad_position = std::numeric_limits<double>::quiet_NaN();
  bool limit_lo_was = false, limit_hi_was = false;
};

struct SpindleSlot {
  uint16_t kind = 0;  // 0 none, 1 0-10V, 2 +-10V, 3 EtherCAT rpm, 4 EtherCAT counts
  uint16_t device = 0;
  uint16_t channel = 0;
  float scale = 0;
  bool feedback = false;
  uint16_t feedback_index = 0;
  uint32_t counts_per_rev = 0;
  uint32_t sample_ms = 0;
  uint16_t out_on = 0xFFFF, out_cw = 0xFFFF, out_ccw = 0xFFFF;
};

struct SpindleConfig {
  bool present = false;
  uint16_t count = 0;
  std::array<SpindleSlot, kMaxSpindles> slots{};
};

struct MiscConfig {
  bool present = false;
  float dac_scale = 0;
  uint32_t flags = 0;
  uint16_t sensor_debounce_ms = 0;
  uint16_t dac_watchdog_ms = 0;
  uint16_t encoder_count = 0;
  std::array<int16_t, 64> polarity{};
  std::array<uint16_t, 64> debounce{};
};

struct LaserConfig {
  bool present = false;
  uint16_t enable_output = 0xFFFF;
  uint16_t ready_input = 0xFFFF;
  uint16_t flow_input = 0xFFFF;
  uint16_t door_input = 0xFFFF;
};

struct Session {
  bool active = false;
  uint32_t id = 0;
  platform::UdpPeer host;  // status destination: the sender of SET_SESSION_ID
  uint32_t period_ms = 10;
  uint32_t host_word = 0;
  int64_t status_period_ticks = 10;
  int64_t next_status_tick = 0;
};

// Values the test put in place of what the card would report.
struct ReportOverrides {
  std::optional<int32_t> fifo_level;  // none: the real level; any other, a negative one too, as it stands
  int command_level = -1;
  int command_capacity = -1;  // -1: the configured capacity
  uint32_t status_set = 0;    // SYSTEM_STATUS bits forced on
  uint32_t status_clear = 0;  // and forced off
  bool other_key = false;     // the session reply carries the other generation's key
  int status_bytes = 224;     // SYSTEM_STATUS cut to this length (an older firmware's, 200: no vector number)
};

// The EtherCAT master's side: per slave number (1-32) the images the host's
// output blocks set, and the status fields the card reports.
struct EcatSlaveImage {
  std::array<uint8_t, 16> in{};   // input image, sent in ECAT_INPUTS
  std::array<uint8_t, 16> out{};  // output image, from ECAT_OUT_BITS
  int out_bytes = 0;              // byte count of the last ECAT_OUT_BITS entry
  std::vector<int64_t> values;    // from ECAT_OUT_VALUES, sign-extended, in order
  std::vector<int> value_bytes;
};

struct EcatState {
  std::array<EcatSlaveImage, 32> slaves{};
  int32_t error_code = 0;  // SYSTEM_STATUS 112-127 and 132
  uint32_t error_vendor = 0;
  uint32_t error_device = 0;
  uint32_t error_index = 0;
  uint32_t master_status = 0;
  std::array<uint16_t, 32> slave_words{};  // SYSTEM_STATUS 136 + 2i
  uint64_t bits_blocks = 0;                 // output blocks taken
  uint64_t values_blocks = 0;
  uint64_t inputs_sent = 0;  // ECAT_INPUTS datagrams
};

struct CardState {
  Session session;
  bool drive_on = false;
  uint16_t enabled_mask = 0;
  bool estop = false;
  bool keylock = false;  // operator key-lock active: the card will not arm
  bool feed_hold = false;
  std::array<uint32_t, 3> inputs{};
  uint64_t outputs = 0;         // digital outputs as the card drives them
  uint32_t latched_faults = 0;  // fault causes, 0x00100000 and above; cleared by the next arm
  uint16_t extended_error = 0;
  int32_t executing_line = 0;
  std::array<MotorState, kMaxMotors> motors{};
  std::array<int32_t, kMaxAnalogIn> analog_in_mv{};
  std::array<float, kMaxAnalogOut> analog_out{};
  std::array<uint32_t, 12> encoder_zeroed{};      // ZERO_ENCODER count per encoder
  std::array<float, kMaxSpindles> spindle_rpm{};  // measured speed of each spindle
  std::array<std::optional<double>, kMaxMotors>
      home_switch{};  // injected: where each motor's home switch is (counts)
  SpindleConfig spindles;
  MiscConfig misc;
  LaserConfig laser;
  ReportOverrides overrides;
  MotionState motion;
  CycleState cycles;
  EcatState ecat;
  ScopeState scope;
  ThcSim thc;
  LadderState ladder;
  BootloaderState boot;
};

}  // namespace bx::simcard
