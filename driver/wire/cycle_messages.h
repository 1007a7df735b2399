#pragma once
// The messages of the card-run cycles: homing (START_HOME_SEQ, ABORT_SEQ),
// the PID tuner's test move (SET_TUNE_GAINS, TUNE_MOVE), the probe
// (PROBE_ARM, and the positions PROBE_LATCH reports), the rigid tap
// (RIGID_TAP_START), threading (THREAD_JOB) and ZERO_ENCODER.

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/decode_status.h"

namespace bxtarvik {

constexpr size_t kShortCommandBytes = 32;  // the plain commands' size

struct HomeSequenceStart {
  uint32_t method = 0;
  float offset = 0;
  float speed = 0;
  float acceleration = 0;
  float backoffSpeed = 0;
  uint8_t motor = 0;
};
constexpr size_t kHomeSequenceStartBytes = 80;
void encodeHomeSequenceStart(const HomeSequenceStart& r, uint8_t* out);

// ABORT_SEQ: the card stops whichever sequence runs on the motors of mask.
constexpr uint32_t kEveryMotor = 0xFFFFFFFFu;
void encodeAbortSequence(uint32_t motorMask, uint8_t* out);

struct TuneGains {
  uint16_t mode = 0;
  uint16_t motor = 0;
  float distance = 0;
  float acceleration = 0;
  float velocity = 0;
  uint32_t sequence = 0;
};
constexpr size_t kTuneGainsBytes = 28;
void encodeTuneGains(const TuneGains& r, uint8_t* out);
void encodeTuneMove(uint32_t motor, uint8_t* out);

struct ProbeArm {
  uint32_t inputWord = 0;
  uint32_t arm = 0;
};
void encodeProbeArm(const ProbeArm& r, uint8_t* out);

constexpr int kProbeLatchMotors = 20;
struct ProbeLatchPositions {
  int count = 0;  // positions the card sent
  std::array<double, kProbeLatchMotors> positions{};
};
// At least one byte after the header; whole positions only, at most 20.
DecodeStatus decodeProbeLatch(const uint8_t* datagram, size_t length, ProbeLatchPositions& out);

struct RigidTapStart {
  int32_t dwellMs = 0;
  float depth = 0;
  float startPosition = 0;
  float revolutionsPerUnit = 0;
  float slowAt = 0;
  float cutOff = 0;
  float rpm = 0;
  float retractRpm = 0;
  float slowRpm = 0;
  float maxRpm = 0;
  float feedForward = 0;
  float seekRpm = 0;
  int32_t indexTimeoutMs = 0;
  uint8_t zMotor = 0;
  uint8_t spindleChannel = 0;
  uint8_t gear = 0;
  uint8_t useIndex = 0;
};
constexpr size_t kRigidTapStartBytes = 80;
void encodeRigidTapStart(const RigidTapStart& r, uint8_t* out);

constexpr int kThreadJobHeaderBytes = 24;
constexpr int kThreadPassBytes = 80;
struct ThreadJobPass {
  double advance = 0.0;                       // motor units per spindle revolution
  std::array<int32_t, 3> motors{-1, -1, -1};  // -1: no motor
  std::array<double, 3> targets{};            // 0 for an axis that does not move
};
// Bytes of a job of count passes.
constexpr int threadJobBytes(int count) { return kThreadJobHeaderBytes + kThreadPassBytes * count; }
// Writes threadJobBytes(count) bytes; 0 when they exceed capacity.
int encodeThreadJob(const ThreadJobPass* passes, int count, uint8_t* out, int capacity);
// The THREAD_JOB that ends threading on the card (kShortCommandBytes).
void encodeThreadJobEnd(uint8_t* out);

// ZERO_ENCODER of encoder 0..11 (kShortCommandBytes).
constexpr int kZeroableEncoders = 12;
void encodeZeroEncoder(int encoder, uint8_t* out);

}  // namespace bxtarvik
