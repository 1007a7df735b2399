#pragma once
// The motion driver's interface: the bx_driver_ entry points that a host
// binds by name after loading the driver module (tarvik_driver.so), the
// bx_tarvik_ service entry points for service tools, and the plain records
// that cross them. Every record is little-endian with the layout asserted
// below; hosts in other languages may rely on the offsets.
//
// Conventions:
// - A planner pointer is the only handle; it names the controller of that
//   planner. No entry point takes ownership of it.
// - Entry points may be called from any host thread. None lets an exception
//   out; none waits for the card except bx_driver_stop/bx_driver_stop_tp
//   (which end the controller) and bx_tarvik_discover (which blocks for its
//   time-out).
// - Service results: 0 success; -1 no controller (or no scope) for the
//   planner; -2 a bad index or a refused request; -3 a missing or bad
//   argument; -4 a bad stream number or a missing record; -5 the controller
//   is offline (variable read) or the motor is not the one being tuned; -6
//   the variable read failed.

#include <stdint.h>

#ifdef __cplusplus
class BxTP;
#else
typedef struct BxTP BxTP;
#endif

#define BX_DRIVER_API __attribute__((visibility("default")))

// ---- driver signals (bx_driver_on_signal, bx_driver_on_signal_tp) ----

enum {
  BX_DRIVER_SIGNAL_ENABLE = 1,          // argument non-zero: arm; 0: disarm (all 64 bits count)
  BX_DRIVER_SIGNAL_HOME = 2,            // low 32 bits as a signed axis index; negative: all axes
  BX_DRIVER_SIGNAL_CANCEL_HOMING = 3,   // argument ignored
  BX_DRIVER_SIGNAL_CONFIG_CHANGED = 4,  // re-read the profile and download it again
  BX_DRIVER_SIGNAL_RUN_START = 5,       // a program run starts
};

// ---- records ----

// One card found by bx_tarvik_discover (140 bytes). Texts are zero-terminated.
typedef struct DiscoveredBoard {
  char address[16];     // dotted IPv4 text of the card
  uint32_t serial;      // serial number
  uint32_t boardId;     // 16-bit board id (0 for a card in its bootloader)
  uint32_t firmware;    // firmware version word (BCD)
  uint32_t fpga;        // FPGA image version
  uint32_t bootloader;  // 1: the card waits in its bootloader for firmware
  uint32_t boardKnown;  // 1: the board table knows the board id
  char boardName[32];   // board name with its alias, empty for an unknown id
  uint32_t inUse;       // 1: another program holds the card's lock file
  char owner[64];       // that program's owner text, else empty
} DiscoveredBoard;

// One event of the scope's event ring (56 bytes).
typedef struct ScopeEvent {
  uint64_t sequence;  // counts every event since the scope state was created, from 0
  uint32_t timeMs;    // low 32 bits of the monotonic millisecond clock
  uint16_t code;      // 1-5 probing, 10 armed, 11 disarmed, 12 safety fault, 13 online, 14 offline,
                      // 20 process on, 21 process off
  uint16_t reserved;  // 0
  double value;
  char text[32];  // at most 31 characters, zero-filled
} ScopeEvent;

// Servo gains of one motor (40 bytes), in the order of the motor record.
typedef struct PidGains {
  int32_t pidEnabled;
  int32_t pgain;
  int32_t igain;
  int32_t dgain;
  int32_t deadband;
  int32_t maxErrorI;
  int32_t bias;
  int32_t velFFGain;
  int32_t lowPassFilter;
  int32_t mfe;
} PidGains;

// State of the tuning of one motor (224 bytes).
typedef struct PidTuneStatus {
  int32_t online;        // 1 when the controller is online
  int32_t isTuned;       // 1 when the motor asked about is the tuned motor
  int32_t otherMotor;    // the tuned motor when another one is tuned, else -1
  int32_t reserved0;     // 0
  int32_t armed;         // 1 when the drive is armed
  int32_t servoOutput;   // 1 when the motor's record has output type 2
  int32_t newFirmware;   // 1 when the card's firmware word is above 0x746
  int32_t code;          // status code (0 or positive)
  int32_t error;         // 1 when the status is an error
  int32_t reserved1[7];  // 0
  char text[160];        // status text, zero-terminated
} PidTuneStatus;

// Scope streams asked for by bx_tarvik_scope_request (20 bytes).
typedef struct ScopeRequest {
  uint32_t streams;  // bit 0 stream 1, bit 1 stream 2
  int32_t stream1Param[2];
  int32_t stream2Param;
  int32_t keepAliveMs;  // 0 or less: 2000
} ScopeRequest;

// State of the scope written by bx_tarvik_scope_status (72 bytes).
typedef struct ScopeStatus {
  uint32_t version;         // always 4
  int32_t online;           // 0 when not alive
  int32_t streamsRunning;   // bit 0 stream 1, bit 1 stream 2
  int32_t reserved;         // 0
  int32_t motorCount;       // 0 when not known
  int32_t streamsRunning2;  // same as streamsRunning
  int32_t stream1Param[2];  // -1 when stream 1 is not running
  int32_t stream2Param;     // -1 when stream 2 is not running
  int32_t packets[2];
  int32_t samples[2];
  int32_t lost[2];  // lost because the reader fell behind
  int32_t gaps[2];  // packets that came late
  int32_t alive;    // 0 while alive, -2 when not
} ScopeStatus;

// One sample of a scope stream (48 bytes).
typedef struct ScopeStreamSample {
  uint64_t number;    // sample number within the stream (the ring's write count when stored)
  double values[4];   // the card's values of the sample, as numbers
  uint32_t timeMs;    // reception time, low 32 bits of the monotonic millisecond clock
  uint16_t flags;     // 1 a gap came before this packet, 2 first packet after a (re)start,
                      // 4 the stream-2 motor has hardware output type 2
  uint16_t reserved;  // 0
} ScopeStreamSample;

// One scope channel (84 bytes).
typedef struct ScopeChannelDescriptor {
  uint32_t kind;     // 1 I/O point path "device/pin", 2 signal name, 3 card value or diagnostics key,
                     // 4 controller variable
  char name[64];     // kinds 1-3; the last byte is forced to 0 when stored
  uint32_t address;  // kind 4: variable address
  uint32_t type;     // kind 4: 1 u8, 2 i8, 3 u16, 4 i16, 5 u32, 6 i32, 7 i64, 8 float, 9 double
  int32_t index;     // kind 4: array index
  int32_t rateHz;    // kind 4: reads per second (0 or less: 50; at most 200)
} ScopeChannelDescriptor;

// One sample of a scope channel (16 bytes).
typedef struct ScopeChannelSample {
  uint32_t timeMs;      // low 32 bits of the monotonic millisecond clock
  uint16_t flags;       // 1 first sample after a start, a discontinuity or a change of producer
  uint16_t generation;  // low 16 bits of the channel-set generation
  double value;
} ScopeChannelSample;

// State of one scope channel (128 bytes).
typedef struct ScopeChannelStatus {
  int32_t valid;      // 1 while the channel delivers values
  int32_t lastError;  // last variable-read error code
  int32_t reads;      // samples stored
  int32_t errors;     // failed variable reads
  double rate;        // samples per second, measured
  double lastValue;
  char text[96];  // status or error text, empty when fine
} ScopeChannelStatus;

// Progress of a firmware update job (656 bytes).
typedef struct FirmwareJobStatus {
  int32_t state;  // 1 waiting or running, 2 finished, 3 failed
  uint32_t busy;  // busy word of the current stage
  int32_t done;   // bytes done in the stage
  int32_t total;  // bytes of the stage
  char stage[128];
  char message[512];
} FirmwareJobStatus;

// The card's firmware and the image on offer (936 bytes).
typedef struct FirmwareInfo {
  int32_t cardKnown;
  int32_t inBootloader;
  int32_t boardId;
  int32_t firmware;
  int32_t line;
  int32_t bootloaderVersion;
  uint32_t serial;
  int32_t offerVersion;
  int32_t offerLine;
  int32_t offer;  // 0 none, 1 newer, 2 change of firmware line, 3 card in its bootloader
  char address[64];
  char boardName[64];
  char offerText[256];
  char folder[512];
} FirmwareInfo;

#ifdef __cplusplus
extern "C" {
#endif

// ---- driver interface ----

BX_DRIVER_API const char* bx_driver_name(void);     // "TARVIK Hardware Driver"
BX_DRIVER_API const char* bx_driver_version(void);  // "1.1.0"
// The oldest bxcore version ("%d.%d.%d") this driver works with.
BX_DRIVER_API const char* bx_driver_required_core_version(void);
// Reads the driver settings of the planner's profile, sets the planner's servo
// period and starts the planner's controller (created on the first call).
BX_DRIVER_API void bx_driver_start(BxTP* planner);
// Stops and destroys every controller.
BX_DRIVER_API void bx_driver_stop(void);
// Stops and destroys the planner's controller; nothing without one.
BX_DRIVER_API void bx_driver_stop_tp(BxTP* planner);
// Delivers a signal to every controller.
BX_DRIVER_API void bx_driver_on_signal(int signal, uint64_t arg);
// Delivers a signal to the planner's controller. The fourth argument is
// accepted for callers that pass one and has no effect.
BX_DRIVER_API void bx_driver_on_signal_tp(BxTP* planner, int signal, uint64_t arg, int reserved);

typedef const char* (*bx_driver_text_fn)(void);
typedef void (*bx_driver_start_fn)(BxTP* planner);
typedef void (*bx_driver_stop_fn)(void);
typedef void (*bx_driver_stop_tp_fn)(BxTP* planner);
typedef void (*bx_driver_on_signal_fn)(int signal, uint64_t arg);
typedef void (*bx_driver_on_signal_tp_fn)(BxTP* planner, int signal, uint64_t arg, int reserved);

// ---- service entry points ----

// Asks the stream worker to zero encoder 0-11 on the card.
BX_DRIVER_API int bx_tarvik_clear_encoder(BxTP* planner, int encoder);
// Board name of the first card that identified itself; the number of
// characters copied (cut to length - 1 and zero-terminated), 0 for a null
// buffer or a length of 0 or less.
BX_DRIVER_API int bx_tarvik_detected_board(char* buffer, int length);
// The planner of the first registered controller, or null.
BX_DRIVER_API BxTP* bx_tarvik_active_tp(void);
// Lists the cards on every local network (not loopback) within timeoutMs
// (50-5000). Returns how many were found; copies the first min(count, max)
// into entries when entries is not null.
BX_DRIVER_API int bx_tarvik_discover(DiscoveredBoard* entries, int max, int timeoutMs);

BX_DRIVER_API int bx_tarvik_fw_abi_version(void);     // 1
BX_DRIVER_API int bx_tarvik_tune_abi_version(void);   // 1
BX_DRIVER_API int bx_tarvik_scope_abi_version(void);  // 4

// Firmware update: path null or empty takes the image of the firmware folder.
BX_DRIVER_API int bx_tarvik_fw_begin(BxTP* planner, const char* imagePath);
BX_DRIVER_API int bx_tarvik_fw_cancel(BxTP* planner);
BX_DRIVER_API int bx_tarvik_fw_info(BxTP* planner, FirmwareInfo* out);
// -1 no job, 0 queued or running, 1 finished (reported once).
BX_DRIVER_API int bx_tarvik_fw_poll(BxTP* planner, FirmwareJobStatus* out);

// Scope.
BX_DRIVER_API int bx_tarvik_scope_request(BxTP* planner, const ScopeRequest* request);
BX_DRIVER_API void bx_tarvik_scope_release(BxTP* planner);
BX_DRIVER_API int bx_tarvik_scope_status(BxTP* planner, ScopeStatus* out);
BX_DRIVER_API int bx_tarvik_scope_read(BxTP* planner, int stream, ScopeStreamSample* out, int count);
BX_DRIVER_API int bx_tarvik_scope_read_events(BxTP* planner, ScopeEvent* out, int count);
BX_DRIVER_API int bx_tarvik_scope_channels_set(BxTP* planner, const ScopeChannelDescriptor* items, int count);
BX_DRIVER_API int bx_tarvik_scope_channel_status(BxTP* planner, int channel, ScopeChannelStatus* out);
BX_DRIVER_API int bx_tarvik_scope_channel_read(BxTP* planner, int channel, ScopeChannelSample* out,
                                               int count);
// One read of a controller variable (type 1-9 as in ScopeChannelDescriptor)
// on a socket of its own, waiting up to 100 ms; values of type 7 beyond 2^53
// lose precision in the double. text gets "" or the reason of a failure.
BX_DRIVER_API int bx_tarvik_scope_var_read(BxTP* planner, uint32_t address, int type, int index, double* value,
                                           char* text, int textLength);

// PID tuning of one motor while the machine stays disarmed.
BX_DRIVER_API int bx_tarvik_tune_enable(BxTP* planner, int motor, int on);
BX_DRIVER_API int bx_tarvik_tune_move(BxTP* planner, int motor, double distance, double velocity,
                                      double accel, int flag);
BX_DRIVER_API int bx_tarvik_tune_set_pid(BxTP* planner, int motor, const PidGains* gains);
BX_DRIVER_API int bx_tarvik_tune_cancel(BxTP* planner, int motor);
BX_DRIVER_API int bx_tarvik_tune_status(BxTP* planner, int motor, PidTuneStatus* out);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

static_assert(sizeof(DiscoveredBoard) == 140);
static_assert(offsetof(DiscoveredBoard, serial) == 16);
static_assert(offsetof(DiscoveredBoard, boardId) == 20);
static_assert(offsetof(DiscoveredBoard, firmware) == 24);
static_assert(offsetof(DiscoveredBoard, fpga) == 28);
static_assert(offsetof(DiscoveredBoard, bootloader) == 32);
static_assert(offsetof(DiscoveredBoard, boardKnown) == 36);
static_assert(offsetof(DiscoveredBoard, boardName) == 40);
static_assert(offsetof(DiscoveredBoard, inUse) == 72);
static_assert(offsetof(DiscoveredBoard, owner) == 76);

static_assert(sizeof(ScopeEvent) == 56);
static_assert(offsetof(ScopeEvent, timeMs) == 8);
static_assert(offsetof(ScopeEvent, code) == 12);
static_assert(offsetof(ScopeEvent, value) == 16);
static_assert(offsetof(ScopeEvent, text) == 24);

static_assert(sizeof(PidGains) == 40);
static_assert(offsetof(PidGains, mfe) == 36);

static_assert(sizeof(PidTuneStatus) == 224);
static_assert(offsetof(PidTuneStatus, armed) == 16);
static_assert(offsetof(PidTuneStatus, code) == 28);
static_assert(offsetof(PidTuneStatus, error) == 32);
static_assert(offsetof(PidTuneStatus, text) == 64);

static_assert(sizeof(ScopeRequest) == 20);
static_assert(offsetof(ScopeRequest, keepAliveMs) == 16);

static_assert(sizeof(ScopeStatus) == 72);
static_assert(offsetof(ScopeStatus, stream1Param) == 24);
static_assert(offsetof(ScopeStatus, packets) == 36);
static_assert(offsetof(ScopeStatus, gaps) == 60);
static_assert(offsetof(ScopeStatus, alive) == 68);

static_assert(sizeof(ScopeStreamSample) == 48);
static_assert(offsetof(ScopeStreamSample, values) == 8);
static_assert(offsetof(ScopeStreamSample, timeMs) == 40);
static_assert(offsetof(ScopeStreamSample, flags) == 44);

static_assert(sizeof(ScopeChannelDescriptor) == 84);
static_assert(offsetof(ScopeChannelDescriptor, name) == 4);
static_assert(offsetof(ScopeChannelDescriptor, address) == 68);
static_assert(offsetof(ScopeChannelDescriptor, type) == 72);
static_assert(offsetof(ScopeChannelDescriptor, index) == 76);
static_assert(offsetof(ScopeChannelDescriptor, rateHz) == 80);

static_assert(sizeof(ScopeChannelSample) == 16);
static_assert(offsetof(ScopeChannelSample, flags) == 4);
static_assert(offsetof(ScopeChannelSample, generation) == 6);
static_assert(offsetof(ScopeChannelSample, value) == 8);

static_assert(sizeof(ScopeChannelStatus) == 128);
static_assert(offsetof(ScopeChannelStatus, rate) == 16);
static_assert(offsetof(ScopeChannelStatus, lastValue) == 24);
static_assert(offsetof(ScopeChannelStatus, text) == 32);

static_assert(sizeof(FirmwareJobStatus) == 656);
static_assert(offsetof(FirmwareJobStatus, stage) == 16);
static_assert(offsetof(FirmwareJobStatus, message) == 144);

static_assert(sizeof(FirmwareInfo) == 936);
static_assert(offsetof(FirmwareInfo, address) == 40);
static_assert(offsetof(FirmwareInfo, boardName) == 104);
static_assert(offsetof(FirmwareInfo, offerText) == 168);
static_assert(offsetof(FirmwareInfo, folder) == 424);
#endif
