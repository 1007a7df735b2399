#pragma once
// Every message id and packet block id the driver uses, in one place. Ids are
// base ids: the card answers with REPLY_BIT set and refuses with ERROR_BIT
// set (then a 32-bit code follows the header).

#include <cstddef>
#include <cstdint>

namespace bxtarvik {

constexpr uint32_t FRAME_MAGIC = 0xAA4321BB;
constexpr uint32_t REPLY_BIT = 0x40000000;
constexpr uint32_t ERROR_BIT = 0x20000000;
constexpr uint32_t BASE_ID_MASK = 0x9FFFFFFF;
constexpr uint16_t CARD_PORT = 62095;
constexpr size_t kMaxDatagram = 1400;

constexpr uint32_t baseId(uint32_t idWord) { return idWord & BASE_ID_MASK; }

namespace msg {
// Session, configuration and commands.
constexpr uint32_t IDENTIFY = 0x9091;
constexpr uint32_t READ_VARIABLE = 0x90FE;
constexpr uint32_t SET_LASER_CFG = 0x9145;
constexpr uint32_t MOTION_PACKET_V0 = 0xB0E2;
constexpr uint32_t MOTION_PACKET = 0xB0E3;
constexpr uint32_t CARD_MESSAGE = 0xB0F2;
constexpr uint32_t SET_ANALOG_OUT = 0xB11E;
constexpr uint32_t ZERO_ENCODER = 0xB132;  // + encoder 0..11
constexpr uint32_t MISC_CONFIG = 0xB148;
constexpr uint32_t SET_AXISPOS = 0xB14B;
constexpr uint32_t ENABLE_DRIVE = 0xC0D4;
constexpr uint32_t SET_AXIS_CFG = 0xC0E7;
constexpr uint32_t SET_AXIS_PID = 0xC0EA;
constexpr uint32_t SET_TUNE_GAINS = 0xC0F2;
constexpr uint32_t FIFO_UNDERRUN = 0xC110;
constexpr uint32_t ECAT_INPUTS = 0xC11F;
constexpr uint32_t SYSTEM_STATUS = 0xC122;
constexpr uint32_t MOTOR_STATUS = 0xC125;
constexpr uint32_t TUNE_MOVE = 0xC156;
constexpr uint32_t START_HOME_SEQ = 0xC16C;
constexpr uint32_t ABORT_SEQ = 0xC174;
constexpr uint32_t SCOPE_STREAM_2 = 0xC17E;
constexpr uint32_t SCOPE_STREAM_1 = 0xC183;
constexpr uint32_t SET_SESSION_ID = 0xC198;
constexpr uint32_t THREAD_JOB = 0xC1AB;
constexpr uint32_t THREAD_DONE = 0xC1B5;
constexpr uint32_t PROBE_ARM = 0xC2B4;
constexpr uint32_t PROBE_LATCH = 0xC2BE;
constexpr uint32_t RIGID_TAP_START = 0xC2DC;
constexpr uint32_t THC_ON = 0xC2F0;
constexpr uint32_t SET_SPINDLE_CFG = 0xC34A;
constexpr uint32_t SCOPE_CHANNELS = 0xC354;
constexpr uint32_t SCOPE_CHANNEL_DATA = 0xC355;

// The ladder engine.
constexpr uint32_t LADDER_READ = 0xB18E;
constexpr uint32_t LADDER_WRITE = 0xB18F;
constexpr uint32_t LADDER_STATUS = 0xB190;
constexpr uint32_t LADDER_WRITE_DOUBLE = 0xB191;
constexpr uint32_t LADDER_REGS = 0xB192;

// The bootloader (IDENTIFY above is shared with the application).
constexpr uint32_t BOOT_START = 0x9094;
constexpr uint32_t BOOT_WRITE = 0x9097;
constexpr uint32_t BOOT_END = 0x9099;
constexpr uint32_t BOOT_READ_BACK = 0x909C;
constexpr uint32_t BOOT_RUN_APPLICATION = 0x90A4;
constexpr uint32_t BOOT_ENTER = 0x90A9;
constexpr uint32_t BOOT_KEY_PAGE = 0x9126;
constexpr uint32_t BOOT_PROT_START = 0x9127;
constexpr uint32_t BOOT_PROT_WRITE = 0x9128;
constexpr uint32_t BOOT_PROT_END = 0x9129;

// Blocks of a motion packet.
constexpr uint32_t ECAT_OUT_BITS = 0xB0D8;
constexpr uint32_t ECAT_OUT_VALUES = 0xB0DA;
constexpr uint32_t AXIS_FORMAT = 0xB0DD;
constexpr uint32_t MOTION_VECTORS = 0xC0FD;
constexpr uint32_t SET_OUTPUTS = 0xC2D2;
constexpr uint32_t SYNC_OUTPUTS = 0xC2D3;
constexpr uint32_t LADDER_EXCHANGE = 0xC356;
constexpr uint32_t LASER_PWM = 0xC357;
constexpr uint32_t THC_PARAMS = 0xC358;
}  // namespace msg

}  // namespace bxtarvik
