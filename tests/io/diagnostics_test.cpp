// The diagnostics store and the unbound-signal list.

#include <gtest/gtest.h>

#include <string>

#include "bx_diag_keys.h"
#include "io/io_catalogue.h"

namespace {

// Checks two separate stores inside BxIO. A diagnostic entry is created by the first number or
// text set under its key, holds both halves, and keeps its index until the store is cleared. The
// unbound list collects signal names up to a limit; reading it leaves it as it is, while taking it
// also empties it.
TEST(IoDiagnostics, NumberAndTextShareAKeyButStartEmpty) {
  BxIO io;
  io.diag_set_text(bxdiag::kConnState, "online");
  io.diag_set("fifo.depth", 12.5);
  EXPECT_EQ(io.diag_get(bxdiag::kConnState), 0.0);
  EXPECT_EQ(io.diag_get_text("fifo.depth"), "");
  io.diag_set(bxdiag::kConnState, 3);
  EXPECT_EQ(io.diag_get_text(bxdiag::kConnState), "online");  // the text stays
  EXPECT_EQ(io.diag_get(bxdiag::kConnState), 3.0);
  EXPECT_FALSE(io.diag_has("conn.State"));
  // An absent key reads the same as one whose other half alone was set, so only diag_has tells
  // them apart.
  EXPECT_EQ(io.diag_get("absent"), 0.0);
  EXPECT_EQ(io.diag_get_text("absent"), "");
  io.diag_set("", 1.0);  // the empty key is an ordinary key
  EXPECT_TRUE(io.diag_has(""));
}

TEST(IoDiagnostics, EnumerationKeepsFirstInsertionOrder) {
  BxIO io;
  const char* keys[] = {"sys.temp", "conn.ip", "motor0.pos", "log.last", "fifo.level"};
  for (const char* k : keys) io.diag_set(k, 1.0);
  // Setting the other half or a new number must not move a key, so conn.ip stays at 1 and sys.temp
  // at 0.
  io.diag_set_text("conn.ip", "10.0.0.5");
  io.diag_set("sys.temp", 41.0);
  ASSERT_EQ(io.diag_count(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(io.diag_key(i), keys[i]);
  EXPECT_EQ(io.diag_value(0), 41.0);
  EXPECT_EQ(io.diag_text(1), "10.0.0.5");
  EXPECT_EQ(io.diag_key(5), "");
  EXPECT_EQ(io.diag_text(-1), "");
  EXPECT_EQ(io.diag_value(9), 0.0);

  io.diag_clear();
  EXPECT_EQ(io.diag_count(), 0);
  EXPECT_FALSE(io.diag_has("sys.temp"));
  // Clearing restarts the order: this key was at index 4 and is now at 0.
  io.diag_set("fifo.level", 2.0);
  EXPECT_EQ(io.diag_key(0), "fifo.level");
  EXPECT_EQ(io.diag_count(), 1);
}

TEST(IoUnbound, AtMostSixteenDistinctNonEmptyNames) {
  BxIO io;
  io.note_unbound("");
  io.note_unbound("Spindle On");
  io.note_unbound("Spindle On");
  // Spindle On and outputs 1 to 15 fill the sixteen places. The empty name and the repeat used
  // none.
  for (int i = 1; i < 17; ++i) io.note_unbound("Generic Output " + std::to_string(i));
  auto names = io.unbound_names();
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(names.front(), "Spindle On");
  EXPECT_EQ(names.back(), "Generic Output 15");  // the 17th distinct name was dropped
  EXPECT_EQ(io.take_unbound(), names);
  EXPECT_TRUE(io.take_unbound().empty());
  io.note_unbound("Generic Output 16");  // room again once taken
  EXPECT_EQ(io.unbound_names(), std::vector<std::string>{"Generic Output 16"});
  // True reports that the name was taken, and the list grows from one to two.
  EXPECT_TRUE(io.try_note_unbound("Coolant Mist"));
  EXPECT_EQ(io.unbound_names().size(), 2u);
}

}  // namespace
