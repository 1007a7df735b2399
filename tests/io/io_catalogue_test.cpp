// Devices, points, ids, paths and the two ways points leave the catalogue.

#include "io/io_catalogue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include "bx_diag_keys.h"

namespace {

// Builds small catalogues and checks how devices, points and ids refer to each other. Registering
// a device gives an index, registering a point under that index gives a pointer, and the point
// also gets an id from a counter shared by the whole catalogue. Indices shift when a device
// leaves, while the pointers and ids of remaining points hold. Points leave by remove_device or
// clear_available; lookups then no longer find them, but their old pointers can still be read and
// written.
TEST(IoDevices, BuiltinIsDecidedByName) {
  struct Case {
    const char* name;
    bool builtin;
  };
  // The rule is the exact name core or the prefix core/, case included. That is why corex and
  // Core/x fail while core/ with nothing after it passes.
  const Case cases[] = {{"core", true},   {"core/x", true},  {"core/PlasmaStatus", true},
                        {"corex", false}, {"Core/x", false}, {"cor", false},
                        {"core/", true},  {"R56", false},    {"", false}};
  for (const Case& c : cases) {
    BxIO io;
    const int i = io.register_device(c.name, "shown", false);
    EXPECT_EQ(io.device_builtin(i), c.builtin) << c.name;
  }
  BxIO io;
  // The flag makes a device built-in whatever its name.
  EXPECT_TRUE(io.device_builtin(io.register_device("Modbus1", "", true)));
}

TEST(IoDevices, RegisteringAgainReplacesDisplayButNeverClearsBuiltin) {
  BxIO io;
  EXPECT_EQ(io.register_device("R56", "Card", false), 0);
  EXPECT_EQ(io.register_device("group", "g", true), 1);
  // The same name returns the same index. Passing false leaves the built-in mark alone, while an
  // empty display text does replace the old one.
  EXPECT_EQ(io.register_device("group", "", false), 1);
  EXPECT_TRUE(io.device_builtin(1));
  EXPECT_EQ(io.device_display(1), "");
  // The flag works in the other direction on an existing device: true turns an ordinary one into a
  // built-in.
  EXPECT_EQ(io.register_device("R56", "Other", true), 0);
  EXPECT_TRUE(io.device_builtin(0));
  EXPECT_EQ(io.device_display(0), "Other");
  EXPECT_EQ(io.device_count(), 2);
  // Out of range gives an empty C string and not null, so callers may use the result directly.
  EXPECT_STREQ(io.device_name(2), "");
  EXPECT_STREQ(io.device_name(-1), "");
  EXPECT_EQ(io.device_display(7), "");
}

TEST(IoPoints, RegisteringAgainChangesKindAndDescriptionKeepsTheRest) {
  BxIO io;
  const int dev = io.register_device("R56", "Card", false);
  BxIOPoint* p = io.register_point(dev, "DI.00", "first", kBxIOInput);
  ASSERT_NE(p, nullptr);
  // Number, text and id are set or read before the second registration, so that a point rebuilt
  // from scratch would show.
  p->write(1.0);
  io.write_text(p, "hello");
  const uint32_t id = io.reg_id(p);
  EXPECT_EQ(io.register_point(dev, "DI.00", "second", kBxIORegister), p);
  EXPECT_EQ(p->kind(), kBxIORegister);
  EXPECT_EQ(io.point_description(p), "second");
  EXPECT_EQ(p->read(), 1.0);
  EXPECT_EQ(io.read_text(p), "hello");
  EXPECT_EQ(io.reg_id(p), id);
  EXPECT_EQ(io.available_count(), 1);
}

TEST(IoPoints, DeviceIndexOutOfRangeCreatesNothing) {
  BxIO io;
  // No device exists yet, so even index 0 is out of range. After R56 is registered, 1 is one past
  // the end.
  EXPECT_EQ(io.register_point(0, "DI.00", "", kBxIOInput), nullptr);
  io.register_device("R56", "", false);
  EXPECT_EQ(io.register_point(1, "DI.00", "", kBxIOInput), nullptr);
  EXPECT_EQ(io.register_point(-1, "DI.00", "", kBxIOInput), nullptr);
  EXPECT_EQ(io.available_count(), 0);
  // A refused registration must not use up an id either.
  EXPECT_EQ(io.reg_by_id(1), nullptr);
}

TEST(IoPoints, SamePinOnTwoDevicesAreTwoPoints) {
  BxIO io;
  const int a = io.register_device("A", "", false);
  const int b = io.register_device("B", "", false);
  BxIOPoint* pa = io.register_point(a, "X", "", kBxIOInput);
  BxIOPoint* pb = io.register_point(b, "X", "", kBxIOInput);
  // A point is identified by device and pin together, so the same pin name does not merge them.
  EXPECT_NE(pa, pb);
  EXPECT_EQ(io.find_point("A", "X"), pa);
  EXPECT_EQ(io.find_point("B", "X"), pb);
  EXPECT_EQ(io.find_point("C", "X"), nullptr);
}

TEST(IoPoints, AvailableEnumerationInCreationOrder) {
  BxIO io;
  const int a = io.register_device("A", "", false);
  const int b = io.register_device("B", "", false);
  // The point on the second device is created first, to tell creation order from device order.
  BxIOPoint* p0 = io.register_point(b, "AI.03", "analog", kBxIOInput);
  BxIOPoint* p1 = io.register_point(a, "DO.01", "relay", kBxIOOutput);
  ASSERT_EQ(io.available_count(), 2);
  EXPECT_EQ(io.available_handle(0), p0);
  EXPECT_EQ(io.available_handle(1), p1);
  EXPECT_STREQ(io.available_pin(0), "AI.03");
  EXPECT_STREQ(io.available_display(1), "relay");
  EXPECT_EQ(io.available_device_id(0), b);
  EXPECT_STREQ(io.available_device(1), "A");
  EXPECT_EQ(io.available_type(1), kBxIOOutput);
  // Out of range never errors.
  EXPECT_EQ(io.available_handle(2), nullptr);
  EXPECT_STREQ(io.available_pin(-1), "");
  EXPECT_STREQ(io.available_display(2), "");
  // -1 is used because 0 is a valid device index.
  EXPECT_EQ(io.available_device_id(2), -1);
  EXPECT_STREQ(io.available_device(2), "");
  EXPECT_EQ(io.available_type(-1), -1);
}

TEST(IoIds, StartAtOneRiseByOneAndAreNeverReused) {
  BxIO io;
  const int a = io.register_device("A", "", false);
  const int b = io.register_device("B", "", false);
  BxIOPoint* p1 = io.register_point(a, "p1", "", kBxIOInput);
  BxIOPoint* p2 = io.register_point(b, "p2", "", kBxIOInput);
  // The counter runs across devices. 0 is kept for "no id", which is also the answer for a null
  // point.
  EXPECT_EQ(io.reg_id(p1), 1u);
  EXPECT_EQ(io.reg_id(p2), 2u);
  EXPECT_EQ(io.reg_by_id(1), p1);
  EXPECT_EQ(io.reg_by_id(0), nullptr);
  EXPECT_EQ(io.reg_by_id(3), nullptr);
  EXPECT_EQ(io.reg_id(nullptr), 0u);

  ASSERT_TRUE(io.remove_device("A"));
  EXPECT_EQ(io.reg_by_id(1), nullptr);
  EXPECT_EQ(io.reg_id(p1), 0u);
  EXPECT_EQ(io.reg_by_id(2), p2);
  // B moved down to index 0 when A went, so p3 lands in B. It gets 3, although id 1 no longer
  // leads to a point.
  BxIOPoint* p3 = io.register_point(0, "p3", "", kBxIOInput);
  EXPECT_EQ(io.reg_id(p3), 3u);
}

TEST(IoIds, AnotherCataloguesPointHasNoIdHere) {
  BxIO io, other;
  BxIOPoint* mine = io.register_point(io.register_device("A", "", false), "p", "", kBxIOInput);
  BxIOPoint* theirs = other.register_point(other.register_device("A", "", false), "p", "", kBxIOInput);
  EXPECT_EQ(io.reg_id(mine), 1u);
  EXPECT_EQ(io.reg_id(theirs), 0u);  // same id number, different slot content
}

TEST(IoPaths, SplitAtTheLastSlashWithExactErrors) {
  BxIO io;
  const int card = io.register_device("R56", "", false);
  BxIOPoint* di = io.register_point(card, "DI.00", "", kBxIOInput);
  const int grp = io.register_device("core/aux_motor0", "", false);
  BxIOPoint* vel = io.register_point(grp, "CmdVelocity", "", kBxIORegister);
  io.register_point(io.register_device("a", "", false), "b", "", kBxIOInput);

  // The cases below keep pointers into this string, so it has to outlive them.
  const std::string format = "I/O path must be \"device/pin\", e.g. \"R56/DI.00\"";
  struct Case {
    const char* path;
    const char* error;
  };
  // An empty half on either side of the slash is a format error. A well-formed path that finds
  // nothing names the pin and device as given, and case must match.
  const Case cases[] = {
      {"", "empty I/O path"},
      {"/b", format.c_str()},
      {"a/", format.c_str()},
      {"ab", format.c_str()},
      {"/", format.c_str()},
      {"R56/DI.01", "no I/O pin 'DI.01' on device 'R56'"},
      {"R57/DI.00", "no I/O pin 'DI.00' on device 'R57'"},
      {"r56/DI.00", "no I/O pin 'DI.00' on device 'r56'"},
  };
  for (const Case& c : cases) {
    // The preset text shows that the call writes the error itself: a message on failure, and an
    // empty string on success.
    std::string error = "stale";
    EXPECT_EQ(io.find_point_path(c.path, &error), nullptr) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
  std::string error = "stale";
  EXPECT_EQ(io.find_point_path("R56/DI.00", &error), di);
  EXPECT_EQ(error, "");
  // The device name contains a slash, so splitting at the first one would look for a device called
  // core. The error argument may be left out.
  EXPECT_EQ(io.find_point_path("core/aux_motor0/CmdVelocity"), vel);
  EXPECT_NE(io.find_point_path("a/b"), nullptr);
}

TEST(IoRegisters, CreateByPathMakesABuiltinGroupNamedAfterItself) {
  BxIO io;
  const int drv = io.register_device("core/aux_motor0", "Aux motor", false);
  // The group exists already, so it is reused, but its display text Aux motor is replaced by its
  // own name.
  const uint32_t id = io.reg_create("core/aux_motor0/CmdVelocity", "", true);
  ASSERT_NE(id, 0u);
  BxIOPoint* p = io.reg_by_id(id);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kind(), kBxIORegister);
  EXPECT_TRUE(p->persist());
  EXPECT_EQ(io.point_description(p), "CmdVelocity");  // empty description takes the name
  EXPECT_EQ(io.device_display(drv), "core/aux_motor0");

  // A driver's own group becomes built-in too; the persist flag is replaced.
  io.register_device("Plasma", "Plasma unit", false);
  const uint32_t id2 = io.reg_create("Plasma/Amps", "Arc current", false);
  EXPECT_TRUE(io.device_builtin(io.device_index("Plasma")));
  EXPECT_EQ(io.point_description(io.reg_by_id(id2)), "Arc current");
  // Creating an existing path again returns the same id and takes the new persist flag.
  EXPECT_EQ(io.reg_create("Plasma/Amps", "x", true), id2);
  EXPECT_TRUE(io.reg_by_id(id2)->persist());

  for (const char* bad : {"", "nogroup", "/name", "group/"}) {
    EXPECT_EQ(io.reg_create(bad, "", false), 0u) << bad;
  }
  // The failed paths left no group behind: only core/aux_motor0 and Plasma are there.
  EXPECT_EQ(io.device_count(), 2);
}

TEST(IoRegisters, RegisterRegSetsKindAndPersist) {
  BxIO io;
  const int g = io.register_device("core/PlasmaStatus", "", false);
  BxIOPoint* in = io.register_point(g, "Arc", "", kBxIOInput);
  EXPECT_FALSE(in->persist());
  // The input point is converted in place, so pointers to it taken earlier stay valid and now see
  // a register.
  EXPECT_EQ(io.register_register(g, "Arc", "arc", true), in);
  EXPECT_EQ(in->kind(), kBxIORegister);
  EXPECT_TRUE(in->persist());
  EXPECT_EQ(io.register_register(5, "x", "", true), nullptr);
}

TEST(IoRemoveDevice, LaterDevicesMoveDownAndOldHandlesStayUsable) {
  BxIO io;
  BxIOPoint* a = io.register_point(io.register_device("A", "", false), "p", "", kBxIOInput);
  BxIOPoint* b = io.register_point(io.register_device("B", "", false), "p", "", kBxIOOutput);
  BxIOPoint* c = io.register_point(io.register_device("C", "", false), "p", "", kBxIOInput);
  // Names are matched with case, so nothing is removed here.
  EXPECT_FALSE(io.remove_device("b"));
  ASSERT_TRUE(io.remove_device("B"));
  EXPECT_EQ(io.device_count(), 2);
  EXPECT_STREQ(io.device_name(1), "C");
  EXPECT_EQ(a->device(), 0);
  // C drops from index 2 to 1, and its point must follow or it would name the wrong device. A sits
  // before the gap and keeps 0.
  EXPECT_EQ(c->device(), 1);
  EXPECT_EQ(io.available_count(), 2);
  EXPECT_EQ(io.find_point("C", "p"), c);
  EXPECT_EQ(io.find_point("B", "p"), nullptr);
  b->write(7.5);  // retired, still allocated
  EXPECT_EQ(b->read(), 7.5);
  io.write_text(b, "still here");
  EXPECT_EQ(io.read_text(b), "still here");
}

TEST(IoClearAvailable, KeepsBuiltinDevicesInOrderWithTheirIds) {
  BxIO io;
  const int card = io.register_device("R56", "", false);
  // Ids go out in creation order: version gets 1, DI.00 gets 2, CmdVelocity 3 and HR0 4.
  BxIOPoint* base =
      io.register_point(io.register_device("core/base", "", false), "version", "", kBxIORegister);
  BxIOPoint* di = io.register_point(card, "DI.00", "", kBxIOInput);
  const uint32_t aux = io.reg_create("core/aux_motor0/CmdVelocity", "", false);
  BxIOPoint* mb = io.register_point(io.register_device("Modbus1", "", false), "HR0", "", kBxIORegister);
  io.note_unbound("Spindle On");
  io.diag_set(bxdiag::kConnState, 2);
  io.add_binding("E-Stop", "R56", "DI.00", "", -1, true, false, false);

  io.clear_available();
  // The card at index 0 and Modbus1 at the end are dropped, so the two core groups close up from 1
  // and 2 to 0 and 1.
  ASSERT_EQ(io.device_count(), 2);
  EXPECT_STREQ(io.device_name(0), "core/base");
  EXPECT_STREQ(io.device_name(1), "core/aux_motor0");
  EXPECT_EQ(base->device(), 0);
  EXPECT_EQ(io.reg_id(base), 1u);
  EXPECT_EQ(io.reg_by_id(aux), io.find_point("core/aux_motor0", "CmdVelocity"));
  EXPECT_EQ(io.reg_id(di), 0u);
  EXPECT_EQ(io.reg_id(mb), 0u);
  EXPECT_EQ(io.available_count(), 2);
  // The unbound names are cleared together with the devices.
  EXPECT_TRUE(io.unbound_names().empty());
  EXPECT_EQ(io.diag_get(bxdiag::kConnState), 2.0);  // diagnostics and bindings are kept
  EXPECT_EQ(io.binding_count(), 1);
  // Dropped points are retired, not freed: a cycle that still holds one is safe.
  di->write(1.0);
  EXPECT_EQ(di->read(), 1.0);
  // Publishing the card again gives new points with new ids.
  BxIOPoint* di2 = io.register_point(io.register_device("R56", "", false), "DI.00", "", kBxIOInput);
  EXPECT_NE(di2, di);
  // Ids 1 to 4 were handed out before the clear and the counter does not go back, so the next is
  // 5.
  EXPECT_EQ(io.reg_id(di2), 5u);
}

TEST(IoTexts, ReadTextTruncatesAndReportsTheFullLength) {
  BxIO io;
  BxIOPoint* p = io.register_point(io.register_device("core/x", "", false), "t", "", kBxIORegister);
  EXPECT_FALSE(p->is_text());
  io.write_text(p, "0123456789");
  EXPECT_TRUE(p->is_text());
  char buf[4] = {'x', 'x', 'x', 'x'};
  // Four bytes hold three characters and the terminator. The return value is the full length, 10,
  // so a caller can tell that text was cut.
  EXPECT_EQ(io.read_text(p, buf, 4), 10);
  EXPECT_STREQ(buf, "012");
  // A null buffer of size 0 just asks for the length. With one byte there is room for the
  // terminator alone.
  EXPECT_EQ(io.read_text(p, nullptr, 0), 10);
  char one[1] = {'x'};
  EXPECT_EQ(io.read_text(p, one, 1), 10);
  EXPECT_EQ(one[0], '\0');
  // A null point still ends the buffer properly, wiping the 012 left from before.
  EXPECT_EQ(io.read_text(nullptr, buf, 4), 0);
  EXPECT_STREQ(buf, "");
  io.write_text(p, "");
  EXPECT_TRUE(p->is_text());  // never cleared
  io.write_text(nullptr, "ignored");
}

TEST(IoPointValues, NonFiniteNumbersAreStoredAndConvertSafely) {
  BxIO io;
  BxIOPoint* p = io.register_point(io.register_device("core/x", "", false), "v", "", kBxIORegister);
  struct Case {
    double v;
    int32_t i32;
    int64_t i64;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Converting an out-of-range double to an integer is undefined in C++, so values are held to the
  // limits: NaN gives 0, infinities the nearest limit. Fractions are cut toward zero, so -3.9
  // gives -3. 2147483647.9 is held at the 32-bit limit but merely truncated in 64 bits.
  const Case cases[] = {
      {std::nan(""), 0, 0},
      {inf, INT32_MAX, INT64_MAX},
      {-inf, INT32_MIN, INT64_MIN},
      {1e300, INT32_MAX, INT64_MAX},
      {-1e19, INT32_MIN, INT64_MIN},
      {9.2233720368547758e18, INT32_MAX, INT64_MAX},  // 2^63, one past the limit
      {2147483647.9, INT32_MAX, 2147483647},
      {-2147483648.9, INT32_MIN, -2147483648LL},
      {-3.9, -3, -3},
      {5.0, 5, 5},
  };
  for (const Case& c : cases) {
    p->write(c.v);
    // NaN is not equal to itself, so the plain comparison would fail even when it was stored
    // correctly.
    if (std::isnan(c.v)) {
      EXPECT_TRUE(std::isnan(p->read()));
    } else {
      EXPECT_EQ(p->read(), c.v);
    }
    EXPECT_EQ(p->read_i32(), c.i32) << c.v;
    EXPECT_EQ(p->read_i64(), c.i64) << c.v;
  }
  // Unsigned conversion holds negatives at 0, and 5e9 exceeds the largest 32-bit value,
  // 4294967295.
  EXPECT_EQ(bx_saturate_u32(-1.0), 0u);
  EXPECT_EQ(bx_saturate_u32(5e9), UINT32_MAX);
  EXPECT_EQ(bx_saturate_u32(std::nan("")), 0u);
}

}  // namespace
