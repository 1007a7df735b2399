// What bxrun's summary makes of the planner's trace when its reader falls
// behind: the cycles the trace dropped count in the machine time, and the
// step across them is no cycle's travel.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "bxcore/bxcore.h"
#include "run_report.h"

namespace {

// The example machine's planner and interpreter with one line queued.
class QueuedLine {
 public:
  explicit QueuedLine(const std::string& line) {
    const std::string config = std::string(BX_EXAMPLES_DIR) + "/machine.json";
    BxTPConfig tp_config;
    EXPECT_TRUE(bxAPI_tp_config_load_json(config, &tp_config));
    tp_ = bxAPI_tp_create(tp_config);
    EXPECT_TRUE(bxAPI_tp_load_motor_map_json(config, tp_));
    EXPECT_TRUE(bxAPI_tp_load_axis_config_json(config, tp_));
    BxInterpConfig interp_config;
    EXPECT_TRUE(bxAPI_interp_config_load_json(config, &interp_config));
    interp_ = bxAPI_create(interp_config, bx_tp_as_sink(tp_)).value();
    bxAPI_interp_start(interp_, tp_);
    bx_tp_trace_enable(tp_, true);
    bxAPI_submit_line(interp_, line);
    bxAPI_interp_wait_idle(interp_);
  }
  ~QueuedLine() {
    bxAPI_interp_stop(interp_);
    bxAPI_destroy(interp_);
    bxAPI_tp_destroy(tp_);
  }

  // Steps the planner to the end of the motion; read(cycle) tells after
  // which cycles the host reads the trace.
  RunStats run(const std::function<bool(int cycle)>& read) {
    RunStats stats;
    stats.cycle_time = bx_tp_cycle_time(tp_);
    stats.start_at(bx_tp_tip_pose(tp_));
    BxMotorOutput out;
    for (int cycle = 1; bx_tp_cycle_update(tp_, &out); ++cycle) {
      if (read(cycle)) take_trace(tp_, stats);
    }
    take_trace(tp_, stats);
    return stats;
  }

 private:
  BxTP* tp_ = nullptr;
  BxInterp* interp_ = nullptr;
};

std::string summary(RunStats& stats) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  print_summary(out, "line.ngc", stats);
  std::fclose(out);
  std::string s(text, size);
  std::free(text);
  return s;
}

// 2236 mm at 9000 mm/min: 14.9 s, more cycles than the trace holds. A host
// that looks away for longer than the trace holds loses cycles; what it read
// gives the run's machine time, its peak within the feed and its bounds, and
// a path short by no more than the stretches it did not see.
TEST(BxrunReport, CyclesTheTraceLostAreNoCyclesTravel) {
  const char* line = "G21 G90 G1 X1000 Y2000 F9000";
  RunStats every;
  {
    QueuedLine machine(line);
    every = machine.run([](int) { return true; });
  }
  ASSERT_EQ(every.trace_lost, 0);
  ASSERT_NEAR(every.path_length, 2236.07, 0.01);
  ASSERT_NEAR(every.peak_speed, 9000.0, 9.0);

  struct Case {
    const char* name;
    std::function<bool(int)> read;
    uint64_t gaps;
  } cases[] = {
      {"away for the first 5000 cycles", [](int cycle) { return cycle > 5000 && cycle % 20 == 0; }, 1},
      {"away twice, from 2000 to 7000 and from 9000 to 14000",
       [](int cycle) { return cycle < 2000 || (cycle > 7000 && cycle < 9000) || cycle > 14000; }, 2},
      {"every 5000 cycles", [](int cycle) { return cycle % 5000 == 0; }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueuedLine machine(line);
    RunStats stats = machine.run(c.read);
    EXPECT_GT(stats.trace_lost, 0);
    EXPECT_EQ(stats.trace_gaps, c.gaps);
    EXPECT_EQ(stats.planner_cycles(), every.cycles);
    EXPECT_EQ(stats.seconds(), every.seconds());
    EXPECT_LE(stats.peak_speed, every.peak_speed * 1.001);
    EXPECT_LE(stats.path_length, every.path_length + 1e-6);
    // 0.15 mm a cycle at 9000 mm/min: the lost ones, their last step in,
    // and one step a gap may take for one.
    const double missed = (static_cast<double>(stats.trace_lost) + 2.0 * static_cast<double>(c.gaps)) * 0.15;
    EXPECT_GE(stats.path_length, every.path_length - missed - 1e-6);
    EXPECT_EQ(stats.max_pose.x, every.max_pose.x);
    EXPECT_EQ(stats.max_pose.y, every.max_pose.y);
    EXPECT_EQ(stats.segments, every.segments);
    const std::string text = summary(stats);
    EXPECT_NE(text.find("trace lost       " + std::to_string(stats.trace_lost) + " cycles in " +
                        std::to_string(c.gaps) + " gaps: counted in the machine time"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("(" + std::to_string(every.cycles) + " cycles of 1.000 ms)"), std::string::npos)
        << text;
  }
}

}  // namespace
