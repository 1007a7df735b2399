// The planner's cycle drives and reads signals and numbered points; those
// calls must not allocate (nor, by construction, lock). Counted per thread so
// other tests' threads do not disturb the count.

#include <gtest/gtest.h>

#include "bx_diag_keys.h"
#include "io/io_catalogue.h"
#include "support/alloc_counter.h"

namespace {

TEST(CycleAllocation, SignalAndNumberOperationsDoNotAllocate) {
  BxIO io;
  const int card = io.register_device("R56", "", false);
  BxIOPoint* out = io.register_point(card, "DO.00", "", kBxIOOutput);
  io.register_point(card, "DI.00", "", kBxIOInput);
  io.add_binding("Spindle On", "R56", "DO.00", "", 5, true, true, false);
  io.add_binding("Probe", "R56", "DI.00", "", 7, true, false, false);
  ASSERT_EQ(io.resolve_bindings(), 0);

  const long before = bxtest::threadAllocations();
  bool on = false;
  for (int i = 0; i < 1000; ++i) {
    on = !on;
    io.drive_signal("Spindle On", on);
    (void)io.get_signal("Spindle On");
    (void)io.get_signal_value("Probe");
    io.set_signal_value("Spindle Speed", 0.5);  // unbound: nothing
    io.set_output_num(5, on);
    (void)io.get_input_num(7);
    (void)io.signal_index("Coolant Mist");
    io.try_note_unbound("Coolant Mist");  // short names fit the string inline
    io.try_note_unbound("Spindle Fwd");
    out->write(out->read());
  }
  EXPECT_EQ(bxtest::threadAllocations() - before, 0);
  EXPECT_EQ(io.unbound_names().size(), 2u);
}

TEST(CycleAllocation, UpdatingAnExistingDiagnosticAllocatesNothingWhateverItsKeyLength) {
  BxIO io;
  const char* keys[] = {bxdiag::kFifoVectors, bxdiag::kMotionVectorsSent,
                        "motion.vectorsDropped.sinceTheLastLayout"};
  for (const char* key : keys) io.diag_set(key, 0.0);

  const long before = bxtest::threadAllocations();
  for (int i = 0; i < 1000; ++i)
    for (const char* key : keys) io.diag_set(key, i);
  EXPECT_EQ(bxtest::threadAllocations() - before, 0);
  for (const char* key : keys) EXPECT_EQ(io.diag_get(key), 999.0) << key;
  EXPECT_EQ(io.diag_count(), 3);
}

}  // namespace
