// The per-cycle update must not allocate in the steady state: converting
// commands, executing and finishing segments, completing fences, writing the
// history and the trace. Counted per thread, around the cycle calls only.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "planner_fixture.h"

namespace {
thread_local long t_allocations = 0;
}

void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The replaced operator new takes its memory from malloc, so free is the match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

TEST(CycleAllocation, SteadyStateCyclesDoNotAllocate) {
  BxTP tp(bxtest::simple_config(64));
  tp.trace_enable(true);
  BxMotorMap m{0, 0};
  tp.add_motor_map(m);
  BxMotorOutput out;
  long during_cycles = 0;
  auto run = [&](int n) {
    const long before = t_allocations;
    for (int i = 0; i < n; ++i) tp.cycle_update(out);
    during_cycles += t_allocations - before;
  };
  for (int block = 0; block < 50; ++block) {
    for (int i = 1; i <= 20; ++i) {
      tp.set_output_synced(i % 8, (i & 1) != 0);
      tp.straight_move(bxtest::pose_x(block * 2.0 + 0.1 * i), 6000, false);
    }
    tp.dwell(0.002);
    tp.push_fence([] {});
    run(40);
  }
  tp.mark_done();
  run(100);
  EXPECT_TRUE(tp.is_done());
  EXPECT_EQ(tp.history_count(), 50 * 21);
  EXPECT_EQ(during_cycles, 0);
}

}  // namespace
