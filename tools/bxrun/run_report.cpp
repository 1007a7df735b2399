#include "run_report.h"

#include <algorithm>
#include <cmath>

namespace {

// Motion codes of the segments the card runs itself (rigid tap, threading):
// the planner holds them, and takes the card's pose once the card is done.
bool card_run(int motion_code) { return motion_code == 6 || motion_code == 7; }

// The planner's trace holds this many cycles; it drops new ones while full.
constexpr uint64_t kTraceRecords = 4096;

}  // namespace

void RunStats::note_trace_losses(int64_t lost) {
  if (lost > trace_lost) {
    // Cycles are dropped only while the trace is full: the next one kept
    // comes 4096 cycles after where reading stood at the drop, before the
    // read since the last look or after it. Both are taken for a gap; a
    // wrong guess leaves one cycle's travel out of the path.
    for (const uint64_t at : {read_at_last_look_ + kTraceRecords, records_read_ + kTraceRecords}) {
      if (gap_ends_.empty() || gap_ends_.back() < at) gap_ends_.push_back(at);
    }
    ++trace_gaps;
    trace_lost = lost;
  }
  read_at_last_look_ = records_read_;
}

double RunStats::add_cycle(const BxPose& tip, int motion_code, int line) {
  const uint64_t index = records_read_++;
  while (!gap_ends_.empty() && gap_ends_.front() < index) gap_ends_.pop_front();
  const bool after_gap = !gap_ends_.empty() && gap_ends_.front() == index;
  ++cycles;
  const double dx = tip.x - last_tip_.x, dy = tip.y - last_tip_.y, dz = tip.z - last_tip_.z;
  // The step after a card-run cycle is where the planner takes the card's
  // pose: the card's travel in its own cycle (from where the cycle began to
  // where it left the axes), no move of this one.
  const bool handed_off = on_card && card_run(last_code_) && !card_run(motion_code);
  last_code_ = motion_code;
  const double dist = std::sqrt(dx * dx + dy * dy + dz * dz);
  // A step across cycles the trace lost is no cycle's travel.
  const double speed = handed_off || after_gap ? 0.0 : dist / cycle_time * 60.0;
  if (!after_gap) path_length += dist;
  peak_speed = std::max(peak_speed, speed);
  if (!moved) add_pose(last_tip_);  // where it started
  add_pose(tip);
  last_tip_ = tip;
  if (line > 0) last_line = std::max(last_line, line);
  if (!handed_off && !after_gap && dist > 0 && (line != segment_line_ || motion_code != segment_code_)) {
    ++segments;
    segment_line_ = line;
    segment_code_ = motion_code;
  }
  return speed;
}

void take_trace(BxTP* tp, RunStats& stats,
                const std::function<void(const BxPose& tip, int motion_code, double speed)>& each) {
  constexpr int kBatch = 256;
  BxPose poses[kBatch];
  int32_t codes[kBatch], lines[kBatch];
  for (;;) {
    stats.note_trace_losses(bx_tp_trace_overflows(tp));
    const int n = bx_tp_trace_read(tp, poses, codes, lines, kBatch);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      const double speed = stats.add_cycle(poses[i], codes[i], lines[i]);
      if (each) each(poses[i], codes[i], speed);
    }
  }
}

void take_notices(BxTP* tp, RunStats& stats) {
  char text[512];
  for (int n; (n = bxAPI_tp_take_notice(tp, text, sizeof text)) >= 0;) {
    text[sizeof text - 1] = '\0';
    stats.notices.emplace_back(text);
  }
}

namespace {

// The registers a summary lists at most; scripts may make hundreds.
constexpr size_t kRegistersShown = 16;

std::string register_text(BxIO* io, int i) {
  void* point = bxAPI_io_available_handle(io, i);
  std::string text =
      std::string(bxAPI_io_available_device(io, i)) + "/" + bxAPI_io_available_pin(io, i) + " = ";
  if (bxAPI_io_reg_is_text(io, point)) {
    char value[128] = {};
    bxAPI_io_read_text(io, point, value, sizeof value);
    return text + "\"" + value + "\"";
  }
  char value[32];
  std::snprintf(value, sizeof value, "%.6g", bxAPI_io_read(point));
  return text + value;
}

}  // namespace

void take_registers(BxTP* tp, int from, RunStats& stats) {
  BxIO* io = bxAPI_tp_io(tp);
  for (int i = std::max(from, 0), n = bxAPI_io_available_count(io); i < n; ++i) {
    // The PLC runtime's own are on the summary's plc line.
    if (!bxAPI_io_is_register(io, bxAPI_io_available_handle(io, i)) ||
        std::string(bxAPI_io_available_device(io, i)) == "core/plc")
      continue;
    if (stats.registers.size() < kRegistersShown) {
      stats.registers.push_back(register_text(io, i));
    } else {
      ++stats.more_registers;
    }
  }
}

void RunStats::add_pose(const BxPose& p) {
  if (!moved) {
    min_pose = max_pose = p;
    moved = true;
    return;
  }
  for (int i = 0; i < kBxAxisCount; ++i) {
    pose_axis(min_pose, i) = std::min(pose_axis(min_pose, i), pose_axis(p, i));
    pose_axis(max_pose, i) = std::max(pose_axis(max_pose, i), pose_axis(p, i));
  }
}

std::string format_duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const long long ms = std::llround(seconds * 1000.0);
  const long long minutes = ms / 60000;
  const double rest = static_cast<double>(ms % 60000) / 1000.0;
  char buf[48];
  if (minutes > 0) {
    std::snprintf(buf, sizeof buf, "%lld:%06.3f", minutes, rest);
  } else {
    std::snprintf(buf, sizeof buf, "%.3f s", rest);
  }
  return buf;
}

namespace {

// Value at quantile q (0..1) of the sorted samples, in microseconds.
double quantile_us(const std::vector<float>& sorted, double q) {
  if (sorted.empty()) return 0.0;
  const size_t i =
      std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size() - 1)));
  return sorted[i] / 1000.0;
}

void print_card_lines(std::FILE* out, const RunStats& stats) {
  std::fprintf(
      out, "run time         %s in real time on the simulated card (the machine time and the host's waits)\n",
      format_duration(stats.wall_seconds).c_str());
  std::fprintf(out, "vectors sent     %llu\n", static_cast<unsigned long long>(stats.vectors_sent));
  std::fprintf(out, "vectors executed %llu\n", static_cast<unsigned long long>(stats.vectors_executed));
  // The driver also sends again what the card's statuses show never arrived,
  // unasked: the vectors count both.
  std::fprintf(out, "resends          %llu vectors sent again (%llu asked for by the card)\n",
               static_cast<unsigned long long>(stats.vectors_resent),
               static_cast<unsigned long long>(stats.resends));
  std::fprintf(out, "underruns        %llu\n", static_cast<unsigned long long>(stats.underruns));
  // The driver takes the level only once the stream has run half a second.
  if (stats.fifo_min >= 0) {
    std::fprintf(out, "fifo.min         %d\n", stats.fifo_min);
  } else {
    std::fprintf(
        out, "fifo.min         not measured (the card reported no level after the stream's first 0.5 s)\n");
  }
  if (stats.card_pace_read) {
    std::fprintf(out,
                 "card lateness    %.3f ms at most, %llu ticks over 1 ms late (the simulated card's worker "
                 "on this computer)\n",
                 stats.card_late_ms, static_cast<unsigned long long>(stats.card_late_ticks));
    std::fprintf(
        out,
        "card ran dry     %llu times for %.3f s, %llu of them while the card or the host was held up "
        "(a busy computer)\n",
        static_cast<unsigned long long>(stats.card_dry_runs),
        static_cast<double>(stats.card_dry_ticks) * stats.card_tick_s,
        static_cast<unsigned long long>(stats.card_dry_held_up));
  }
}

void print_plc(std::FILE* out, const PlcRun& plc) {
  if (plc.script.empty()) {
    std::fprintf(out, "plc              none (no plc.lua beside the machine file)\n");
    return;
  }
  if (!plc.started) {
    std::fprintf(out, "plc              %s did not run (see the notice)\n", plc.script.c_str());
    return;
  }
  std::fprintf(out, "plc              %s, a scan every %d ms: %llu %s, %d late, %d failed%s\n",
               plc.script.c_str(), plc.period_ms, static_cast<unsigned long long>(plc.scans),
               plc.scans == 1 ? "scan" : "scans", plc.late, plc.failed,
               plc.stopped_itself ? "; it stopped itself (see the notice)" : "");
}

}  // namespace

void print_summary(std::FILE* out, const std::string& program, RunStats& stats) {
  std::sort(stats.update_ns.begin(), stats.update_ns.end());
  std::fprintf(out, "program          %s\n", program.c_str());
  std::fprintf(out, "result           %s\n",
               stats.ok                        ? "ran to its end"
               : !stats.interrupted_by.empty() ? "interrupted"
                                               : "stopped with an error");
  for (const std::string& notice : stats.notices) std::fprintf(out, "notice           %s\n", notice.c_str());
  if (!stats.kinematics.empty()) std::fprintf(out, "kinematics       %s\n", stats.kinematics.c_str());
  print_plc(out, stats.plc);
  for (const std::string& reg : stats.registers) std::fprintf(out, "register         %s\n", reg.c_str());
  if (stats.more_registers > 0) std::fprintf(out, "register         and %zu more\n", stats.more_registers);
  if (stats.card_cycle_ticks > 0) {
    std::fprintf(out, "machine time     %s (%llu cycles of %.3f ms, %llu run by the card's own cycles)\n",
                 format_duration(stats.seconds()).c_str(),
                 static_cast<unsigned long long>(stats.planner_cycles() + stats.card_cycle_ticks),
                 stats.cycle_time * 1000.0, static_cast<unsigned long long>(stats.card_cycle_ticks));
  } else {
    std::fprintf(out, "machine time     %s (%llu cycles of %.3f ms)\n",
                 format_duration(stats.seconds()).c_str(),
                 static_cast<unsigned long long>(stats.planner_cycles()), stats.cycle_time * 1000.0);
  }
  std::fprintf(out, "path length      %.3f mm\n", stats.path_length);
  std::fprintf(out, "peak speed       %.1f mm/min\n", stats.peak_speed);
  if (stats.moved) {
    std::fprintf(out, "machine bounds   X %.3f .. %.3f  Y %.3f .. %.3f  Z %.3f .. %.3f\n", stats.min_pose.x,
                 stats.max_pose.x, stats.min_pose.y, stats.max_pose.y, stats.min_pose.z, stats.max_pose.z);
  } else {
    std::fprintf(out, "machine bounds   (no motion)\n");
  }
  std::fprintf(out, "blocks           %d of %d lines\n", stats.last_line, stats.total_lines);
  std::fprintf(out, "segments         %llu\n", static_cast<unsigned long long>(stats.segments));
  std::fprintf(out, "starved cycles   %llu\n", static_cast<unsigned long long>(stats.starved_cycles));
  if (stats.trace_lost > 0) {
    std::fprintf(
        out,
        "trace lost       %lld cycles in %llu gaps: counted in the machine time; the travel across a "
        "gap is left out of the path length, the peak speed and the segments\n",
        static_cast<long long>(stats.trace_lost), static_cast<unsigned long long>(stats.trace_gaps));
  }
  if (stats.on_card) {
    std::fprintf(out,
                 "update cost      not measured here (the driver steps the planner on its own thread)\n");
    print_card_lines(out, stats);
  } else {
    std::fprintf(out, "update cost      median %.2f us, p99 %.2f us, max %.2f us over %zu calls\n",
                 quantile_us(stats.update_ns, 0.5), quantile_us(stats.update_ns, 0.99),
                 quantile_us(stats.update_ns, 1.0), stats.update_ns.size());
  }
  if (!stats.ok) {
    if (stats.error_line > 0) {
      std::fprintf(out, "error            line %d: %s\n", stats.error_line, stats.error_text.c_str());
    } else {
      std::fprintf(out, "error            %s\n", stats.error_text.c_str());
    }
  }
}
