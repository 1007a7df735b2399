#include "stream/card_status.h"

#include <cstdlib>
#include <cstring>

#include "link/card_protocol.h"
#include "link/text_util.h"

namespace bxtarvik {

SystemStatus decodeSystemStatus(const uint8_t* datagram, size_t length) {
  uint8_t d[kSystemStatusSize] = {};
  std::memcpy(d, datagram, length < kSystemStatusSize ? length : kSystemStatusSize);
  SystemStatus s;
  s.bits = getU32(d + 8);
  for (int i = 0; i < 3; ++i) s.inputs[static_cast<size_t>(i)] = getU32(d + 12 + 4 * i);
  for (int i = 0; i < 2; ++i) s.outputs[static_cast<size_t>(i)] = getU32(d + 24 + 4 * i);
  s.fifoVectors = getI32(d + 36);
  s.cmdLevel = getU16(d + 40);
  s.capacity = getI32(d + 44);
  s.line = getI32(d + 48);
  s.timeA = getU32(d + 52);
  s.timeB = getI32(d + 56);
  s.thcState = getU32(d + 60);
  for (int j = 0; j < 16; ++j) s.spindleRpm[static_cast<size_t>(j)] = getF32(d + 64 + 4 * j);
  s.extendedError = getU16(d + 128);
  s.executedVector = getI32(d + 200);
  s.syncPending = getU16(d + 204);
  s.syncRefused = getU16(d + 206);
  s.syncOutputs = getU64(d + 208);
  s.laserState = getU32(d + 216);
  s.laserDuty = getF32(d + 220);
  return s;
}

bool parseMotorStatus(const uint8_t* payload, size_t length, MotorStatusValues& values) {
  values.mask.fill(0);
  size_t at = 0;
  while (at + 4 <= length) {
    const uint32_t word = getU32(payload + at);
    at += 4;
    const uint32_t type = word >> 28;
    if (type == 0) return true;
    if ((word & 0x0FF00000u) == 0 || type > 9) return false;
    const size_t size = type == 8 ? 2 : (type == 2 || type == 3 || type == 4 || type == 7) ? 8 : 4;
    for (int m = 0; m < kStatusMotors; ++m) {
      if ((word & (1u << m)) == 0) continue;
      if (at + size > length) return false;
      const auto slot = static_cast<size_t>(m);
      switch (size) {
        case 8:
          values.real[type][slot] = getF64(payload + at);
          break;
        case 4:
          values.integer[type][slot] = getI32(payload + at);
          break;
        default:
          values.integer[type][slot] = getU16(payload + at);
          break;
      }
      values.mask[type] |= 1u << m;
      at += size;
    }
  }
  return true;
}

const std::array<FaultCause, 13>& faultCauses() {
  static const std::array<FaultCause, 13> causes = {{
      {0x4000, "E-Stop", 29001},
      {0x8000, "key-lock active", 29004},
      {0x00400000, "FERR", 29005},
      {0x00800000, "link timeout (controller lost the host stream)", 29006},
      {0x02000000, "motion FIFO overflow", 29007},
      {0x10000000, "position-stream sequence error (lost/out-of-order packet)", 29008},
      {0x40000000, "motion sequence error", 29009},
      {0x01000000, "encoder index error", 29010},
      {0x04000000, "probing error", 29011},
      {0x20000000, "DAC watchdog", 29012},
      {0x08000000, "EtherCAT error", 29013},
      {0x00100000, "extended error", 29014},
      {0x80000000, "misc firmware error", 29015},
  }};
  return causes;
}

std::string faultCauseText(uint32_t bits, int* code) {
  std::string text;
  for (const FaultCause& cause : faultCauses()) {
    if ((bits & cause.bit) == 0) continue;
    if (text.empty()) {
      if (code) *code = cause.code;
    } else {
      text += " + ";
    }
    text += cause.text;
  }
  return text;
}

std::string cardMessageText(const uint8_t* datagram, size_t length) {
  if (datagram == nullptr || length < 11) return {};
  const size_t available = length - 10;
  const uint16_t stated = getU16(datagram + 8);
  const size_t n = stated != 0 && stated < available ? stated : available;
  std::string text(reinterpret_cast<const char*>(datagram + 10), n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0'))
    text.pop_back();
  return printable(text);
}

std::string cardMessageLine(const std::string& text, int* code) {
  static const std::string pause = "####Tarvik milisec since last posStream:";
  if (code) *code = 0;
  if (text.empty()) return {};
  if (text.compare(0, pause.size(), pause) == 0) {
    if (code) *code = 27006;
    const long ms = std::strtol(text.c_str() + pause.size(), nullptr, 10);
    return "controller: the PC sent no motion for " + std::to_string(ms) +
           " ms (normally every 10 ms); harmless unless the machine hesitated here";
  }
  return "controller: " + text;
}

}  // namespace bxtarvik
