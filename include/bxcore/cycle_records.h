#pragma once
// Requests and results of the cycles the motion card runs itself (probe, rigid
// tap, thread). The request records are copied byte for byte to the driver, so
// their layouts are fixed.

#include <cstddef>
#include <cstdint>

#include "bxcore/types.h"

struct BxProbeResult {
  bool hit = false;
  BxPose pose;
};

struct BxRigidTapResult {
  bool ok = false;
  int32_t code = 0;
  BxPose pose;
};

struct BxThreadResult {
  bool ok = false;
  int32_t code = 0;
  BxPose pose;
};

struct BxRigidTapRequest {
  uint32_t size = 216;
  int32_t line = 0;
  int32_t reserved = 0;
  int32_t axis = 2;        // tapping axis index (2 = Z)
  int32_t right_hand = 1;  // 1 right-hand (M3), 0 left-hand (M4)
  uint8_t padding[4] = {};
  BxPose start;
  BxPose bottom;
  double travel = 0.0;   // bottom minus start along the tapping axis
  double start_z = 0.0;
  double pitch = 0.0;    // units per revolution
  double rpm = 0.0;
  double dwell = 0.0;    // seconds
  double feed = 0.0;     // pitch * rpm, units per minute
};
static_assert(sizeof(BxRigidTapRequest) == 216);
static_assert(offsetof(BxRigidTapRequest, line) == 4);
static_assert(offsetof(BxRigidTapRequest, axis) == 12);
static_assert(offsetof(BxRigidTapRequest, right_hand) == 16);
static_assert(offsetof(BxRigidTapRequest, start) == 24);
static_assert(offsetof(BxRigidTapRequest, bottom) == 96);
static_assert(offsetof(BxRigidTapRequest, travel) == 168);
static_assert(offsetof(BxRigidTapRequest, start_z) == 176);
static_assert(offsetof(BxRigidTapRequest, pitch) == 184);
static_assert(offsetof(BxRigidTapRequest, rpm) == 192);
static_assert(offsetof(BxRigidTapRequest, dwell) == 200);
static_assert(offsetof(BxRigidTapRequest, feed) == 208);

struct BxThreadPass {
  BxPose start;
  BxPose end;
  double lead = 0.0;         // travel per spindle revolution
  double revolutions = 0.0;  // largest of the X, Y, Z displacements / lead
};
static_assert(sizeof(BxThreadPass) == 160);
static_assert(offsetof(BxThreadPass, end) == 72);
static_assert(offsetof(BxThreadPass, lead) == 144);
static_assert(offsetof(BxThreadPass, revolutions) == 152);

constexpr int kBxMaxThreadPasses = 16;

struct BxThreadRequest {
  uint32_t size = 2592;
  int32_t line = 0;
  uint8_t reserved[8] = {};
  double rpm = 0.0;
  int32_t pass_count = 0;  // 0..16
  uint8_t padding[4] = {};
  BxThreadPass passes[kBxMaxThreadPasses];
};
static_assert(sizeof(BxThreadRequest) == 2592);
static_assert(offsetof(BxThreadRequest, rpm) == 16);
static_assert(offsetof(BxThreadRequest, pass_count) == 24);
static_assert(offsetof(BxThreadRequest, passes) == 32);
