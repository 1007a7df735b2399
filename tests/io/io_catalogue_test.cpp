#include <gtest/gtest.h>

#include "io/io_catalogue.h"

namespace {

TEST(IoCatalogueSmoke, RegisterFindAndBind) {
  BxIO io;
  const int dev = io.register_device("R56", "Card", false);
  BxIOPoint* out = io.register_point(dev, "DO.00", "out", kBxIOOutput);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(io.find_point_path("R56/DO.00"), out);
  io.add_binding("Spindle On", "R56", "DO.00", "", 3, true, true, false);
  EXPECT_EQ(io.resolve_bindings(), 0);
  io.set_signal("Spindle On", true);
  EXPECT_EQ(out->read(), 0.0);
  EXPECT_TRUE(io.get_signal("Spindle On"));
}

}  // namespace
