// The probe latch (PROBE_ARM). Armed on an input (bit 15: trip when it
// releases), it trips when that input reaches its tripping level or when a
// motor crosses an injected probe surface during a vector; the crossing is
// interpolated within the vector, so a surface at -2000 latches -2000.0. The
// card then sends PROBE_LATCH with every motor's position, flushes its FIFO,
// stops the motors within 5 ticks and waits for the host's stream to restart
// at sequence 0.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "card_core.h"
#include "wire.h"

namespace bx::simcard {
namespace {

constexpr int kStopTicks = 5;

ProbeState& probe(CardCore& card) { return card.state().cycles.probe; }

bool tripping_level(const CardCore& card, const ProbeState& p) {
  const bool level = card.input(p.input);
  return p.trip_on_release ? !level : level;
}

void on_probe_arm(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 32)) return;
  card.check_zero(d, 16, 32, "tail");
  const uint32_t word = get_u32(d.data + 8);
  const uint32_t arm = get_u32(d.data + 12);
  ProbeState& p = probe(card);
  if (arm > 1) card.violation("PROBE_ARM: word 12 is neither 1 (arm) nor 0 (disarm)");
  if (arm == 0) {
    if (word != 0xFFFF) card.violation("PROBE_ARM: a disarm names an input");
    p.armed = false;
    card.acknowledge(d);
    return;
  }
  if (word > 0xFFFF || (word & 0x7FFF) >= 96) {
    card.violation("PROBE_ARM: an arm names no input of the card");
    card.refuse(d, code::kAxisOutOfRange);
    return;
  }
  ProbeState next = p;
  next.input = static_cast<uint16_t>(word & 0x7FFF);
  next.trip_on_release = (word & 0x8000) != 0;
  if (tripping_level(card, next)) {
    card.refuse(d, code::kNotCompleted);
    return;
  }
  next.armed = true;
  p = next;
  card.acknowledge(d);
}

void trip(CardCore& card, const std::array<double, kMaxMotors>& latched,
          const std::array<double, kMaxMotors>& velocity) {
  ProbeState& p = probe(card);
  p.armed = false;
  ++p.trips;
  p.latched = latched;
  p.stop_velocity = velocity;
  p.stop_ticks = kStopTicks;

  const int motors = std::min(card.config().motors, kMaxMotors);
  uint8_t out[8 + 8 * kMaxMotors] = {};
  put_u32(out, kFrameMagic);
  put_u32(out + 4, msg::kProbeLatch);
  for (int m = 0; m < motors; ++m) {
    const std::optional<double>& r = p.reported[static_cast<size_t>(m)];
    put_f64(out + 8 + 8 * m, r ? *r : latched[static_cast<size_t>(m)]);
  }
  card.send_to_host(out, 8 + 8 * static_cast<size_t>(motors));
  p.last_trip_steady_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();

  MotionState& ms = card.state().motion;
  ms.fifo.clear();
  ms.packet_remaining.clear();
  ms.last_vector_moved = false;
  ms.underrun_sent = true;  // running dry after a trip is no underrun
  ms.dry = false;
  ms.waiting_for_zero = true;
  ms.gap_open = false;
}

void on_vector(CardCore& card, const std::array<double, kMaxMotors>& before) {
  ProbeState& p = probe(card);
  if (!p.armed) return;
  const auto& motors = card.state().motors;
  const int n = std::min(card.config().motors, kMaxMotors);
  // The earliest surface crossed within this vector.
  double fraction = 2;
  for (int m = 0; m < n; ++m) {
    const std::optional<double>& s = p.surface[static_cast<size_t>(m)];
    if (!s) continue;
    const double a = before[static_cast<size_t>(m)], b = motors[static_cast<size_t>(m)].commanded;
    if (a == b || (a - *s) * (b - *s) > 0 || a == *s) continue;
    fraction = std::min(fraction, (*s - a) / (b - a));
  }
  if (fraction > 1) return;
  std::array<double, kMaxMotors> latched{}, velocity{};
  for (int m = 0; m < n; ++m) {
    const double a = before[static_cast<size_t>(m)], b = motors[static_cast<size_t>(m)].commanded;
    latched[static_cast<size_t>(m)] = a + fraction * (b - a);
    velocity[static_cast<size_t>(m)] = b - a;
  }
  // Where a surface was crossed exactly, the latch holds the surface itself.
  for (int m = 0; m < n; ++m) {
    const std::optional<double>& s = p.surface[static_cast<size_t>(m)];
    if (s && std::fabs(latched[static_cast<size_t>(m)] - *s) < 1e-9 * std::max(1.0, std::fabs(*s))) {
      latched[static_cast<size_t>(m)] = *s;
    }
  }
  trip(card, latched, velocity);
}

void probe_tick(CardCore& card) {
  ProbeState& p = probe(card);
  if (p.stop_ticks > 0) {
    // Braking to a stop: the speed falls to zero over the stop ticks.
    const double share = static_cast<double>(p.stop_ticks) / (kStopTicks + 1);
    for (int m = 0; m < std::min(card.config().motors, kMaxMotors); ++m) {
      const double v = p.stop_velocity[static_cast<size_t>(m)];
      if (v != 0) move_motor(card, m, card.state().motors[static_cast<size_t>(m)].commanded + v * share);
    }
    --p.stop_ticks;
  }
  if (p.armed && tripping_level(card, p)) {
    std::array<double, kMaxMotors> here{}, still{};
    for (size_t m = 0; m < kMaxMotors; ++m) here[m] = card.state().motors[m].commanded;
    trip(card, here, still);
  }
}

void on_probe_reset(CardCore& card, ResetReason reason) {
  if (reason == ResetReason::kArm) return;
  ProbeState& p = probe(card);
  p.armed = false;
  p.stop_ticks = 0;
}

}  // namespace

void register_probe_area(CardCore& card) {
  card.add_handler(msg::kProbeArm, "PROBE_ARM", on_probe_arm);
  card.add_vector_hook(on_vector);
  card.add_tick_hook(probe_tick);
  card.add_reset_hook(on_probe_reset);
}

}  // namespace bx::simcard
