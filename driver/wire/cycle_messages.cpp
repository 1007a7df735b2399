/*
 * Builds the commands of the card-run cycles in the caller's buffer and decodes the positions a
 * probe latch reports. The plain commands start from clearCommand, which always zeroes 32 bytes,
 * so out must hold that much even when one field follows. The longer encoders zero their own size
 * first, so bytes without a field are sent as zero.
 */
#include "wire/cycle_messages.h"

#include <cstring>

#include "wire/frame_header.h"

namespace bxtarvik {
namespace {

void clearCommand(uint8_t* out, uint32_t id) {
  std::memset(out, 0, kShortCommandBytes);
  putHeader(out, id);
}

}  // namespace

void encodeHomeSequenceStart(const HomeSequenceStart& r, uint8_t* out) {
  std::memset(out, 0, kHomeSequenceStartBytes);
  putHeader(out, msg::START_HOME_SEQ);
  putU32(out + 8, r.method);
  putF32(out + 40, r.offset);
  putF32(out + 44, r.speed);
  putF32(out + 48, r.acceleration);
  putF32(out + 52, r.backoffSpeed);
  out[72] = r.motor;
}

void encodeAbortSequence(uint32_t motorMask, uint8_t* out) {
  clearCommand(out, msg::ABORT_SEQ);
  putU32(out + 8, motorMask);
}

void encodeTuneGains(const TuneGains& r, uint8_t* out) {
  std::memset(out, 0, kTuneGainsBytes);
  putHeader(out, msg::SET_TUNE_GAINS);
  putU16(out + 8, r.mode);
  putU16(out + 10, r.motor);
  putF32(out + 12, r.distance);
  putF32(out + 16, r.acceleration);
  putF32(out + 20, r.velocity);
  putU32(out + 24, r.sequence);
}

void encodeTuneMove(uint32_t motor, uint8_t* out) {
  clearCommand(out, msg::TUNE_MOVE);
  putU32(out + 8, motor);
}

void encodeProbeArm(const ProbeArm& r, uint8_t* out) {
  clearCommand(out, msg::PROBE_ARM);
  putU32(out + 8, r.inputWord);
  putU32(out + 12, r.arm);
}

DecodeStatus decodeProbeLatch(const uint8_t* datagram, size_t length, ProbeLatchPositions& out) {
  if (datagram == nullptr || length <= kFrameHeaderBytes)
    return DecodeStatus::fail("no positions after the header");
  // The division drops a trailing partial position: 28 bytes leave 20 after the header, which
  // gives 2 positions. With 1 to 7 bytes the decode succeeds with count 0.
  const size_t whole = (length - kFrameHeaderBytes) / 8;
  out.count = static_cast<int>(whole < kProbeLatchMotors ? whole : kProbeLatchMotors);
  // Entries from count on keep whatever out held before.
  for (int i = 0; i < out.count; ++i)
    out.positions[static_cast<size_t>(i)] = getF64(datagram + kFrameHeaderBytes + 8 * static_cast<size_t>(i));
  return DecodeStatus::ok();
}

void encodeRigidTapStart(const RigidTapStart& r, uint8_t* out) {
  std::memset(out, 0, kRigidTapStartBytes);
  putHeader(out, msg::RIGID_TAP_START);
  putI32(out + 12, r.dwellMs);
  // The order of this list is the wire order: depth goes to byte 24 and seekRpm, the eleventh, to
  // byte 64, so the list ends just where indexTimeoutMs starts at 68.
  const float reals[] = {
      r.depth,   r.startPosition, r.revolutionsPerUnit, r.slowAt, r.cutOff, r.rpm, r.retractRpm,
      r.slowRpm, r.maxRpm,        r.feedForward,        r.seekRpm};
  for (size_t i = 0; i < sizeof reals / sizeof reals[0]; ++i) putF32(out + 24 + 4 * i, reals[i]);
  putI32(out + 68, r.indexTimeoutMs);
  out[72] = r.zMotor;
  out[73] = r.spindleChannel;
  out[74] = r.gear;
  out[75] = r.useIndex;
}

int encodeThreadJob(const ThreadJobPass* passes, int count, uint8_t* out, int capacity) {
  const int length = threadJobBytes(count);
  // Returns before anything is written. A negative count needs its own test, since -1 gives a
  // length of -56, which passes the capacity test. A count of 0 is accepted and gives a bare
  // 24-byte header.
  if (count < 0 || length > capacity) return 0;
  std::memset(out, 0, static_cast<size_t>(length));
  putHeader(out, msg::THREAD_JOB);
  putU32(out + 8, 1);  // start threading
  putU32(out + 16, static_cast<uint32_t>(count));
  for (int i = 0; i < count; ++i) {
    const ThreadJobPass& pass = passes[i];
    // Pass 0 starts at byte 24 and pass 1 at byte 104.
    uint8_t* r = out + kThreadJobHeaderBytes + kThreadPassBytes * i;
    putF64(r, pass.advance);
    for (size_t a = 0; a < 3; ++a) {
      putI32(r + 8 + 4 * a, pass.motors[a]);
      putF64(r + 32 + 8 * a, pass.targets[a]);
    }
    // Bytes 20 to 31 follow the three motor numbers; filled with 0xFF they read as three more
    // values of -1, the mark for no motor.
    std::memset(r + 20, 0xFF, 12);
  }
  return length;
}

// The word at byte 8 stays 0 here, where encodeThreadJob writes 1.
void encodeThreadJobEnd(uint8_t* out) { clearCommand(out, msg::THREAD_JOB); }

// The encoder number travels in the message id, not in the body: encoder 3 is sent as ZERO_ENCODER
// + 3.
void encodeZeroEncoder(int encoder, uint8_t* out) {
  clearCommand(out, msg::ZERO_ENCODER + static_cast<uint32_t>(encoder));
}

}  // namespace bxtarvik
