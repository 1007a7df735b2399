// Threading jobs on the card (THREAD_JOB): the passes wait for the next index
// pulse of spindle 0 (SYSTEM_STATUS 0x20), then run geared to the spindle's
// turning (0x40), each advancing its motors by the pass's advance per
// revolution toward its targets. The end of the last pass sends THREAD_DONE;
// a job word of 0 leaves threading at once.

#include <algorithm>
#include <cmath>

#include "card_core.h"
#include "wire.h"

namespace bx::simcard {
namespace {

// Plays the card's side of a threading job. The message handler checks the datagram and builds a
// complete job record before replacing the shared one, and a tick hook then carries the job
// through its passes. The record in CardState links them: `active` says a job exists, `geared`
// that its index pulse has come and the motors move. The status filler reads the same two flags,
// and a leave word, the last pass or a reset other than arming clears both.
constexpr uint32_t kThreading = 0x20;
constexpr uint32_t kGeared = 0x40;

ThreadState& job(CardCore& card) { return card.state().cycles.thread; }

// Takes the commanded positions as the pass's start, so the job's passes and current index must be
// set first. An unused motor slot gets 0, which thread_tick skips.
void begin_pass(CardCore& card) {
  ThreadState& t = job(card);
  const ThreadPassRecord& pass = t.passes[static_cast<size_t>(t.current)];
  for (size_t a = 0; a < 3; ++a) {
    const int m = pass.motors[a];
    t.from[a] = m >= 0 ? card.state().motors[static_cast<size_t>(m)].commanded : 0;
  }
  t.revolutions_in_pass = 0;
}

void on_thread_job(CardCore& card, const Datagram& d) {
  if (d.size < 12) {
    card.check_length(d, 32);
    return;
  }
  const uint8_t* p = d.data;
  const uint32_t word = get_u32(p + 8);
  ThreadState& t = job(card);
  if (word == 0) {
    card.check_length(d, 32);
    card.check_zero(d, 8, 32, "body");
    t.active = false;
    t.geared = false;
    return;
  }
  if (word != 1) card.violation("THREAD_JOB: word 8 is neither 1 (start) nor 0 (leave)");
  if (d.size < 24) {
    card.check_length(d, 24);
    return;
  }
  const uint32_t n = get_u32(p + 16);
  if (n < 1 || n > 16) {
    card.violation("THREAD_JOB: pass count outside 1-16");
    card.refuse(d, 10605);
    return;
  }
  // The loop below reads whole records, so the full length must be there first: two passes need 24
  // + 80 x 2 = 184 bytes.
  if (!card.check_length(d, 24 + 80 * static_cast<size_t>(n))) return;
  card.check_zero(d, 12, 16, "word 12");
  card.check_zero(d, 20, 24, "word 20");
  const CardState& st = card.state();
  uint32_t refusal = 0;
  ThreadState next;
  next.count = static_cast<int>(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* r = p + 24 + 80 * i;
    if (!all_zero(r, 56, 80)) card.violation("THREAD_JOB: a pass record's tail is not zero");
    for (size_t b = 20; b < 32; ++b)
      if (r[b] != 0xFF) {
        card.violation("THREAD_JOB: a pass record's bytes 20-31 are not all set");
        break;
      }
    ThreadPassRecord& rec = next.passes[i];
    rec.advance = get_f64(r);
    bool any = false;
    for (size_t a = 0; a < 3; ++a) {
      rec.motors[a] = get_i32(r + 8 + 4 * a);
      rec.target[a] = get_f64(r + 32 + 8 * a);
      // -1 marks an unused slot. A bad motor number overwrites an earlier refusal, while the other
      // checks keep the first one, so 10610 wins over 10605.
      if (rec.motors[a] >= card.config().motors || rec.motors[a] < -1) refusal = 10610;
      if (rec.motors[a] >= 0) any = true;
      if (!std::isfinite(rec.target[a])) refusal = refusal ? refusal : 10605;
    }
    if (!std::isfinite(rec.advance) || rec.advance <= 0 || !any) refusal = refusal ? refusal : 10605;
  }
  const SpindleSlot& spindle = st.spindles.slots[0];
  if (refusal == 0) {
    if (t.active) {
      refusal = 10609;
    } else if (!st.spindles.present || spindle.kind == 0) {
      refusal = 10607;
    } else if (!spindle.feedback) {
      refusal = 10602;
    } else if (std::fabs(st.motion.spindle[0].rpm) < 5.0) {
      refusal = 10601;
    }
  }
  if (refusal != 0) {
    card.refuse(d, refusal);
    return;
  }
  next.active = true;
  next.index_at_start = st.motion.spindle[0].index_pulses;
  next.jobs = t.jobs + 1;
  next.done = t.done;
  t = next;
  begin_pass(card);
}

void thread_tick(CardCore& card) {
  ThreadState& t = job(card);
  if (!t.active) return;
  const SpindleRun& spindle = card.state().motion.spindle[0];
  if (!t.geared) {
    // A changed pulse count starts the gearing, and the first move follows in this same tick.
    // Later passes don't wait again, because geared stays set.
    if (spindle.index_pulses == t.index_at_start) return;
    t.geared = true;
  }
  const ThreadPassRecord& pass = t.passes[static_cast<size_t>(t.current)];
  double length = 0;  // in motor units
  std::array<double, 3> goal{};
  for (size_t a = 0; a < 3; ++a) {
    if (pass.motors[a] < 0) continue;
    const double scale = motor_scale(card, pass.motors[a]);
    goal[a] = pass.target[a] * scale;
    const double units = (goal[a] - t.from[a]) / scale;
    length += units * units;
  }
  length = std::sqrt(length);
  // The speed's magnitude counts, so either direction advances the pass: 600 rpm with a 1 ms tick
  // adds 0.01 revolution.
  t.revolutions_in_pass += std::fabs(spindle.rpm) / 60.0 * card.seconds_per_tick();
  // An advance of 2 over a length of 10 takes 5 revolutions, so 0.01 revolution is a share of
  // 0.002. A pass without distance completes at once instead of dividing by zero.
  const double share = length > 0 ? std::min(1.0, t.revolutions_in_pass * pass.advance / length) : 1.0;
  for (size_t a = 0; a < 3; ++a) {
    if (pass.motors[a] >= 0) move_motor(card, pass.motors[a], t.from[a] + share * (goal[a] - t.from[a]));
  }
  if (share < 1.0) return;
  if (++t.current < t.count) {
    begin_pass(card);
    return;
  }
  t.active = false;
  t.geared = false;
  ++t.done;
  uint8_t out[12];
  put_u32(out, kFrameMagic);
  put_u32(out + 4, msg::kThreadDone);
  put_u32(out + 8, static_cast<uint32_t>(t.jobs));
  card.send_to_host(out, sizeof(out));
}

void fill_thread_status(const CardCore& card, uint8_t* s) {
  const ThreadState& t = card.state().cycles.thread;
  if (t.active) put_u32(s + 8, get_u32(s + 8) | (t.geared ? kGeared : kThreading));
}

void on_threading_reset(CardCore& card, ResetReason reason) {
  // Arming leaves a job running; other resets drop it without sending THREAD_DONE.
  if (reason == ResetReason::kArm) return;
  job(card).active = false;
  job(card).geared = false;
}

}  // namespace

void register_threading_area(CardCore& card) {
  card.add_handler(msg::kThreadJob, "THREAD_JOB", on_thread_job);
  card.add_tick_hook(thread_tick);
  card.add_status_filler(fill_thread_status);
  card.add_reset_hook(on_threading_reset);
}

}  // namespace bx::simcard
