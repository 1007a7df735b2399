// The canonical table, binding resolution and the signal and number
// operations built on it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "io/io_catalogue.h"

namespace {

// The sampled rows sit mostly at the ends of numbered runs, so a row added or lost in the middle
// shifts a later one and fails here. Motor 0 Home is at 54 and Motor 23 Home at 77, 23 apart like
// their numbers; Generic Input 1 and 25 are at 108 and 132, 24 apart. Row 86 is an input and row
// 87 an output.
TEST(CanonicalSignals, TableRowsAndOutOfRange) {
  ASSERT_EQ(BxIO::canonical_signal_count(), 174);
  struct Row {
    int index;
    const char* id;
    const char* name;
    int kind;
  };
  const Row rows[] = {
      {0, "ISIG_ESTOP", "E-Stop", 0},
      {1, "ISIG_PROBE", "Probe", 0},
      {2, "ISIG_PROBE1", "Probe 1", 0},
      {4, "ISIG_PROBE3", "Probe 3", 0},
      {8, "ISIG_ENABLE_TOGGLE", "Enable Toggle", 0},
      {9, "ISIG_HOME_X", "X Home", 0},
      {10, "ISIG_LIMIT_X_POS", "Limit X +", 0},
      {11, "ISIG_LIMIT_X_NEG", "Limit X -", 0},
      {12, "ISIG_JOG_X_POS", "Jog X +", 0},
      {14, "ISIG_HOME_Y", "Y Home", 0},
      {53, "ISIG_JOG_W_NEG", "Jog W -", 0},
      {54, "ISIG_MOTOR0_HOME", "Motor 0 Home", 0},
      {77, "ISIG_MOTOR23_HOME", "Motor 23 Home", 0},
      {78, "ISIG_THC_ON", "THC On", 0},
      {86, "ISIG_DRAWBAR_CLAMPED", "Drawbar Clamped", 0},
      {87, "OSIG_ENABLE", "Enable", 1},
      {88, "OSIG_MOTOR0_ENABLE", "Motor 0 Enable", 1},
      {95, "OSIG_MOTOR7_ENABLE", "Motor 7 Enable", 1},
      {96, "OSIG_CONTROLLER_ONLINE", "Controller Online", 1},
      {100, "OSIG_SPINDLE_ON", "Spindle On", 1},
      {103, "OSIG_SPINDLE_SPEED", "Spindle Speed", 1},
      {107, "OSIG_DUST_BOOT", "Dust Boot", 1},
      {108, "ISIG_GP1", "Generic Input 1", 0},
      {132, "ISIG_GP25", "Generic Input 25", 0},
      {133, "OSIG_GP1", "Generic Output 1", 1},
      {157, "OSIG_GP25", "Generic Output 25", 1},
      {158, "ISIG_ANA1", "Analog Input 1", 0},
      {165, "ISIG_ANA8", "Analog Input 8", 0},
      {166, "OSIG_ANA1", "Analog Output 1", 1},
      {173, "OSIG_ANA8", "Analog Output 8", 1},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(BxIO::canonical_signal_id(r.index), r.id) << r.index;
    EXPECT_STREQ(BxIO::canonical_signal_name(r.index), r.name) << r.index;
    EXPECT_EQ(BxIO::canonical_signal_kind(r.index), r.kind) << r.index;
  }
  // These are the first index off each end of the 174 rows. The texts must come back as empty
  // strings, not null, which EXPECT_STREQ would tell apart, and the kind must be -1 because 0
  // already means input.
  for (int bad : {-1, 174}) {
    EXPECT_STREQ(BxIO::canonical_signal_id(bad), "");
    EXPECT_STREQ(BxIO::canonical_signal_name(bad), "");
    EXPECT_EQ(BxIO::canonical_signal_kind(bad), -1);
  }
}

TEST(CanonicalSignals, IdsAndNamesAreUniqueAndKindsMatchPrefix) {
  std::set<std::string> ids, names;
  for (const BxCanonicalSignal& s : BxIO::canonical_signals()) {
    // insert() gives false in second when the text is already in the set, so a repeated id fails
    // and is printed by name.
    EXPECT_TRUE(ids.insert(s.id).second) << s.id;
    EXPECT_TRUE(names.insert(s.name).second) << s.name;
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test: OSIG_ rows must have kind 1 and the others kind 0.
    EXPECT_EQ(s.kind, s.id.rfind("OSIG_", 0) == 0 ? 1 : 0) << s.id;
  }
  // The same table, and the same text addresses, on every call.
  EXPECT_EQ(BxIO::canonical_signal_name(5), BxIO::canonical_signal_name(5));
  // Addresses are compared, so a copy of the table with equal rows would fail.
  EXPECT_EQ(&BxIO::canonical_signals(), &bx_canonical_signals());
}

// A card with inputs and outputs, as the driver publishes it.
class SignalFixture : public ::testing::Test {
 protected:
  // Only devices and points are set up here. Each test adds its own bindings and calls
  // resolve_bindings(), because a binding has no effect on signals before that.
  void SetUp() override {
    const int card = io.register_device("R56", "Card", false);
    in0 = io.register_point(card, "DI.00", "", kBxIOInput);
    in1 = io.register_point(card, "DI.01", "", kBxIOInput);
    out0 = io.register_point(card, "DO.00", "", kBxIOOutput);
    out1 = io.register_point(card, "DO.01", "", kBxIOOutput);
    reg = io.register_point(io.register_device("core/x", "", false), "R", "", kBxIORegister);
  }
  // The defaults give an enabled, active-high binding without a number on the card. Mind the order
  // of the two flags: this helper takes active_low before enabled, while add_binding() takes
  // enabled first.
  void bind(const char* signal, const char* pin, int number = -1, bool active_low = false,
            bool enabled = true, const char* device = "R56") {
    io.add_binding(signal, device, pin, "", number, enabled, active_low, false);
  }

  BxIO io;
  BxIOPoint *in0 = nullptr, *in1 = nullptr, *out0 = nullptr, *out1 = nullptr, *reg = nullptr;
};

TEST_F(SignalFixture, UnresolvedBindingsLeaveEverySignalOffAndUnbound) {
  bind("E-Stop", "DI.00");
  bind("Spindle On", "DO.00");
  // The input is high, so the off reading below can only come from the binding not being resolved.
  in0->write(1.0);
  EXPECT_EQ(io.binding_count(), 2);
  EXPECT_EQ(io.binding_status(0), kBxBindingUnresolved);
  EXPECT_FALSE(io.get_signal("E-Stop"));
  EXPECT_EQ(io.signal_index("E-Stop"), -1);
  // Driving a name that has no resolved signal leaves the pin at 0 and puts the name on the list
  // that take_unbound() returns.
  io.set_signal("Spindle On", true);
  EXPECT_EQ(out0->read(), 0.0);
  EXPECT_EQ(io.take_unbound(), std::vector<std::string>{"Spindle On"});
}

TEST_F(SignalFixture, ResolveReportsFailuresWithTheirText) {
  bind("E-Stop", "DI.00");
  bind("Probe", "DI.09");
  bind("Limit X +", "DI.01", -1, false, true, "R57");
  bind("Dust Boot", "DO.00", -1, false, /*enabled=*/false);
  // The result counts the enabled bindings that failed: Probe names a missing pin and Limit X + a
  // missing device. E-Stop binds, and the disabled Dust Boot is not counted.
  EXPECT_EQ(io.resolve_bindings(), 2);
  EXPECT_EQ(io.binding_status(0), kBxBindingBound);
  EXPECT_STREQ(io.binding_error(0), "");
  EXPECT_EQ(io.binding_status(1), kBxBindingFailed);
  EXPECT_STREQ(io.binding_error(1), "no I/O pin 'DI.09' on device 'R56'");
  EXPECT_STREQ(io.binding_error(2), "no I/O pin 'DI.01' on device 'R57'");
  EXPECT_EQ(io.binding_status(3), kBxBindingUnresolved);  // disabled: skipped, no row
  EXPECT_STREQ(io.binding_error(3), "");
  EXPECT_FALSE(io.has_signal("Dust Boot"));
  // Failed and disabled bindings create no signal, so one of the four bindings leaves one.
  EXPECT_EQ(io.signal_count(), 1);
  EXPECT_EQ(io.signal_name(0), "E-Stop");
  EXPECT_EQ(io.signal_kind(0), kBxIOInput);

  // Moving the failed binding to the right device and resolving again heals it.
  io.binding_set_device(2, "R56");
  EXPECT_EQ(io.binding_status(2), kBxBindingUnresolved);
  EXPECT_STREQ(io.binding_error(2), "no I/O pin 'DI.01' on device 'R57'");  // kept until resolved
  // Limit X + now finds its pin, but Probe still asks for DI.09, so one failure is left.
  EXPECT_EQ(io.resolve_bindings(), 1);
  EXPECT_EQ(io.binding_status(2), kBxBindingBound);
  EXPECT_STREQ(io.binding_error(2), "");
  EXPECT_STREQ(io.binding_device(2), "R56");
}

TEST_F(SignalFixture, LastBindingOfANameWinsAndKeepsTheFirstPosition) {
  bind("Probe", "DI.00");
  bind("E-Stop", "DI.01");
  bind("Probe", "DI.01", -1, /*active_low=*/true);
  EXPECT_EQ(io.resolve_bindings(), 0);
  // Three bindings carry two different names, and a repeated name is not a failure.
  ASSERT_EQ(io.signal_count(), 2);
  EXPECT_EQ(io.signal_name(0), "Probe");
  // Probe keeps position 0 from its first binding but takes pin and polarity from the later one.
  EXPECT_EQ(io.signal_point("Probe"), in1);
  in1->write(0.0);
  EXPECT_TRUE(io.get_signal("Probe"));  // active-low of the second binding
  in0->write(0.0);
  // E-Stop shares DI.01 with Probe but is active-high, so the same 0 that turns Probe on leaves
  // this one off.
  EXPECT_FALSE(io.get_signal("E-Stop"));
}

TEST_F(SignalFixture, ActiveLowReadsInvertedAndDrivesInverted) {
  bind("E-Stop", "DI.00", -1, true);
  bind("Spindle On", "DO.00", -1, true);
  bind("Coolant Flood", "DO.01");
  ASSERT_EQ(io.resolve_bindings(), 0);

  in0->write(0.0);
  EXPECT_TRUE(io.get_signal("E-Stop"));
  // Only the on/off reading is inverted; the numeric reading passes the point's value through.
  EXPECT_EQ(io.get_signal_value("E-Stop"), 0.0);  // the number as stored
  in0->write(1.0);
  EXPECT_FALSE(io.get_signal("E-Stop"));

  // A signal driven on reads on; the active-low pin goes low.
  io.set_signal("Spindle On", true);
  // The inversion is applied once on the way out and once on the way back: on is stored as 0, and
  // 0 reads as on again.
  EXPECT_EQ(out0->read(), 0.0);
  EXPECT_TRUE(io.get_signal("Spindle On"));
  io.set_signal("Spindle On", false);
  EXPECT_EQ(out0->read(), 1.0);
  EXPECT_FALSE(io.get_signal("Spindle On"));

  EXPECT_TRUE(io.drive_signal("Coolant Flood", true));
  EXPECT_EQ(out1->read(), 1.0);
  EXPECT_TRUE(io.get_signal("Coolant Flood"));
  // Signals bound to outputs were driven successfully, so none of the names is noted.
  EXPECT_TRUE(io.take_unbound().empty());
}

// Being bound is not enough to be driven: the point must also accept output. Both on/off calls and
// the numeric call leave the inputs at 0.
TEST_F(SignalFixture, DrivingASignalBoundToAnInputChangesNothingAndIsNoted) {
  bind("Spindle On", "DI.00");
  bind("Spindle Speed", "DI.01");
  ASSERT_EQ(io.resolve_bindings(), 0);
  io.set_signal("Spindle On", true);
  EXPECT_EQ(in0->read(), 0.0);
  EXPECT_FALSE(io.drive_signal("Spindle On", true));
  EXPECT_FALSE(io.set_signal_value("Spindle Speed", 0.5));  // never noted
  EXPECT_EQ(in1->read(), 0.0);
  // Spindle On was tried twice but is listed once, and the refused numeric write to Spindle Speed
  // is missing from the list.
  EXPECT_EQ(io.take_unbound(), std::vector<std::string>{"Spindle On"});
  // The kind is that of the point the signal is bound to. The canonical table has Spindle On as an
  // output, yet here it reports an input. A name with no signal gives -1.
  EXPECT_EQ(io.signal_kind_by_name("Spindle On"), kBxIOInput);
  EXPECT_EQ(io.signal_kind_by_name("Air Blast"), -1);
}

TEST_F(SignalFixture, SignalValueIsWrittenAsGiven) {
  // The binding is active-low on purpose: 0.25 must still arrive as 0.25, since a numeric write
  // ignores polarity.
  bind("Spindle Speed", "DO.00", -1, true);
  ASSERT_EQ(io.resolve_bindings(), 0);
  EXPECT_TRUE(io.set_signal_value("Spindle Speed", 0.25));
  EXPECT_EQ(out0->read(), 0.25);
  EXPECT_EQ(io.get_signal_value("Spindle Speed"), 0.25);
  // An unknown name reads as 0.0, the same as a stored zero, so callers that need the difference
  // must ask has_signal().
  EXPECT_EQ(io.get_signal_value("Nothing"), 0.0);
}

// Inputs and outputs have separate number maps. The kind of the bound point picks the map, not the
// signal's name.
TEST_F(SignalFixture, NumbersLandInTheMapOfTheirPointKind) {
  bind("Generic Output 1", "DO.00", 5);
  bind("Generic Input 1", "DI.00", 7, true);
  bind("Register in", "R", 9, false, true, "core/x");
  ASSERT_EQ(io.resolve_bindings(), 0);
  EXPECT_TRUE(io.has_output_num(5));
  EXPECT_FALSE(io.has_input_num(5));
  EXPECT_TRUE(io.has_input_num(7));
  EXPECT_FALSE(io.has_output_num(7));
  EXPECT_TRUE(io.has_input_num(9));  // a register with a number reads as an input
  EXPECT_EQ(io.output_handle_num(5), out0);
  // Number 7 exists, but as an input, so asking for an output handle gives null.
  EXPECT_EQ(io.output_handle_num(7), nullptr);

  EXPECT_TRUE(io.set_output_num(5, true));
  EXPECT_EQ(out0->read(), 1.0);
  // No output has number 6, and the false result tells the caller that nothing was driven.
  EXPECT_FALSE(io.set_output_num(6, true));
  in0->write(0.0);
  // Number 7 is active-low, so a stored 0 reads as on, just as it would by name.
  EXPECT_TRUE(io.get_input_num(7));
  EXPECT_FALSE(io.get_input_num(8));
  reg->write(-2.0);
  // On means non-zero, not positive: -2.0 counts as on.
  EXPECT_TRUE(io.get_input_num(9));
}

// Access by number must honour the binding's polarity the same way access by name does, so
// switching on by number reads back as on by name.
TEST_F(SignalFixture, ActiveLowNumberedOutputDrivesLowWhenOn) {
  bind("Generic Output 2", "DO.01", 3, true);
  ASSERT_EQ(io.resolve_bindings(), 0);
  EXPECT_TRUE(io.set_output_num(3, true));
  EXPECT_EQ(out1->read(), 0.0);
  EXPECT_TRUE(io.get_signal("Generic Output 2"));
  io.set_output_num(3, false);
  EXPECT_EQ(out1->read(), 1.0);
}

TEST_F(SignalFixture, LaterBindingWithTheSameNumberReplacesTheEntry) {
  bind("A", "DO.00", 4);
  bind("B", "DO.01", 4);
  bind("C", "DI.00", 4);
  // Sharing a number is not an error. The later output B replaces A under 4, while C is an input
  // and takes 4 in the other map.
  ASSERT_EQ(io.resolve_bindings(), 0);
  EXPECT_EQ(io.output_handle_num(4), out1);
  EXPECT_TRUE(io.has_input_num(4));
}

TEST_F(SignalFixture, RemovingOrClearingEmptiesSignalsButKeepsBindingStatus) {
  bind("E-Stop", "DI.00", 1);
  bind("Probe", "DI.09");
  ASSERT_EQ(io.resolve_bindings(), 1);
  in0->write(1.0);
  ASSERT_TRUE(io.get_signal("E-Stop"));

  io.clear_available();
  EXPECT_FALSE(io.get_signal("E-Stop"));
  EXPECT_FALSE(io.has_input_num(1));
  EXPECT_EQ(io.signal_count(), 0);
  // The status records the outcome of the last resolve, not whether the signal is live now;
  // clearing the devices does not touch it.
  EXPECT_EQ(io.binding_status(0), kBxBindingBound);
  EXPECT_STREQ(io.binding_error(1), "no I/O pin 'DI.09' on device 'R56'");
  EXPECT_EQ(io.resolve_bindings(), 2);  // the card is gone

  const int card = io.register_device("R56", "", false);
  BxIOPoint* fresh = io.register_point(card, "DI.00", "", kBxIOInput);
  fresh->write(1.0);
  // The new card has DI.00 only, so E-Stop binds again and Probe still fails.
  EXPECT_EQ(io.resolve_bindings(), 1);
  EXPECT_TRUE(io.get_signal("E-Stop"));
  EXPECT_TRUE(io.remove_device("R56"));
  EXPECT_FALSE(io.get_signal("E-Stop"));
  // Removing a single device behaves like clearing: the signal goes, the recorded status stays.
  EXPECT_EQ(io.binding_status(0), kBxBindingBound);
}

TEST_F(SignalFixture, BindingRowsKeepEveryField) {
  // The three flags are enabled, active-low and log. The first differs from the other two, so
  // mixing it up with a neighbour shows below.
  io.add_binding("Spindle Fwd", "R56", "DO.01", "fwd relay", 12, false, true, true);
  EXPECT_STREQ(io.binding_signal(0), "Spindle Fwd");
  EXPECT_STREQ(io.binding_device(0), "R56");
  EXPECT_STREQ(io.binding_pin(0), "DO.01");
  EXPECT_STREQ(io.binding_description(0), "fwd relay");
  EXPECT_EQ(io.binding_number(0), 12);
  EXPECT_FALSE(io.binding_enabled(0));
  EXPECT_TRUE(io.binding_active_low(0));
  EXPECT_TRUE(io.binding_log(0));
  // Out of range
  EXPECT_STREQ(io.binding_signal(1), "");
  EXPECT_STREQ(io.binding_error(-1), "");
  // With one row, index 1 is just past the end. The number reads -1, the value bind() uses for a
  // binding without a number.
  EXPECT_EQ(io.binding_number(1), -1);
  EXPECT_FALSE(io.binding_enabled(1));
  EXPECT_FALSE(io.binding_active_low(1));
  EXPECT_FALSE(io.binding_log(1));
  EXPECT_EQ(io.binding_status(1), 0);
  io.binding_set_device(1, "nowhere");  // nothing
  EXPECT_EQ(io.binding_count(), 1);

  io.clear_bindings();
  EXPECT_EQ(io.binding_count(), 0);
  EXPECT_EQ(io.resolve_bindings(), 0);

  BxIOBinding row;
  row.signal = "Probe";
  row.device = "R56";
  row.pin = "DI.00";
  // A stale status and error are planted here to show that replace_bindings() resets both and does
  // not carry over an earlier outcome.
  row.status = kBxBindingFailed;
  row.error = "old";
  io.replace_bindings({row});
  EXPECT_EQ(io.binding_status(0), kBxBindingUnresolved);
  EXPECT_STREQ(io.binding_error(0), "");
  EXPECT_EQ(io.resolve_bindings(), 0);
  EXPECT_EQ(io.bindings().at(0).status, kBxBindingBound);
}

TEST_F(SignalFixture, WaitPredicatesLookTheNameUpEachTime) {
  bind("Probe", "DI.00", -1, true);
  ASSERT_EQ(io.resolve_bindings(), 0);
  // The predicate keeps the name, not the point, so it follows changes to the bindings between
  // calls.
  BxIOSignalPredicate on{&io, "Probe", true};
  BxIOSignalPredicate off{&io, "Probe", false};
  in0->write(1.0);
  EXPECT_FALSE(on());
  EXPECT_TRUE(off());
  in0->write(0.0);
  EXPECT_TRUE(on());
  io.clear_available();  // the binding disappears: reads as off
  EXPECT_FALSE(on());
  // A signal that has vanished reads as off, so a wait for off is satisfied by it.
  EXPECT_TRUE(off());

  // This predicate holds the point directly and needs no binding. It still uses in1 after
  // clear_available(), so the point object has to outlive its registration.
  BxIOPointPredicate point_on{in1, true};
  EXPECT_FALSE(point_on());
  in1->write(3.0);
  EXPECT_TRUE(point_on());
  // A null point satisfies neither wait. Even waiting for off gives false, unlike a missing signal
  // name.
  EXPECT_FALSE((BxIOPointPredicate{nullptr, false})());
}

TEST_F(SignalFixture, NaNReadsOnAsAnyNonZeroNumber) {
  bind("THC On", "DI.00");
  ASSERT_EQ(io.resolve_bindings(), 0);
  in0->write(std::numeric_limits<double>::quiet_NaN());
  // NaN compares unequal to 0, so a non-zero test gives on, where a greater-than-zero test would
  // give off.
  EXPECT_TRUE(io.get_signal("THC On"));
  EXPECT_TRUE(std::isnan(io.get_signal_value("THC On")));
}

}  // namespace
