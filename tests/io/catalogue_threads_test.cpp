// Host threads rebuild the catalogue while a cycle thread reads and drives it,
// as the driver's start and the Modbus restarts do while the planner runs.
// Run under ThreadSanitizer (races) and AddressSanitizer (freed tables or
// points): a reader must see either the old or the new table, whole.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bx_diag_keys.h"
#include "io/io_catalogue.h"
#include "io/snapshot_cell.h"

namespace {

struct Generation {
  std::vector<int> cells;
};

TEST(SnapshotCellThreads, ReadersSeeWholeTablesInPublishOrder) {
  BxSnapshotCell<Generation> cell;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, backwards{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int last = -1;
      while (!stop.load(std::memory_order_acquire)) {
        const auto t = cell.read();
        if (t->cells.empty()) continue;
        const int g = t->cells.front();
        for (int v : t->cells) {
          if (v != g) torn.fetch_add(1);
        }
        if (g < last) backwards.fetch_add(1);
        last = g;
      }
    });
  }
  for (int g = 0; g < 2000; ++g) {
    auto next = std::make_unique<Generation>();
    next->cells.assign(64, g);
    cell.publish(std::move(next));
  }
  stop.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(cell.read()->cells.front(), 1999);
}

// Publishes the card the way the driver does: clear, register, bind, resolve.
void publish_card(BxIO& io, int round) {
  io.clear_available();
  const int card = io.register_device("R56", "Card", false);
  for (int i = 0; i < 8; ++i) {
    io.register_point(card, "DI.0" + std::to_string(i), "", kBxIOInput);
    io.register_point(card, "DO.0" + std::to_string(i), "", kBxIOOutput);
  }
  const int mb = io.register_device("Modbus1", "", false);
  io.register_point(mb, "HR0", "", kBxIORegister);
  io.clear_bindings();
  io.add_binding("E-Stop", "R56", "DI.00", "", 7, true, round % 2 == 0, false);
  io.add_binding("Spindle On", "R56", "DO.00", "", 5, true, round % 3 == 0, false);
  io.add_binding("Coolant Flood", "R56", "DO.01", "", -1, true, false, false);
  io.add_binding("Generic Input 1", "Modbus1", "HR0", "", 9, true, false, false);
  io.resolve_bindings();
  if (round % 4 == 1) io.remove_device("Modbus1");
}

TEST(CatalogueThreads, CycleReadsAndDrivesWhileHostsRebuild) {
  BxIO io;
  io.reg_create("core/base/version", "", false);
  publish_card(io, 0);

  std::atomic<bool> stop{false};
  std::atomic<long> cycles{0};
  std::atomic<int> bad{0};

  // The planner's cycle: signals by name, numbers, kept handles and ids.
  std::thread cycle([&] {
    BxIOPoint* kept = io.signal_point("Spindle On");  // may be retired later: still safe
    bool on = false;
    while (!stop.load(std::memory_order_acquire)) {
      on = !on;
      io.drive_signal("Spindle On", on);
      io.drive_signal("Coolant Flood", !on);
      io.set_output_num(5, on);
      (void)io.get_input_num(7);
      (void)io.get_input_num(9);
      (void)io.get_signal("E-Stop");
      if (BxIOPoint* p = io.signal_point("E-Stop")) {
        if (p->pin() != "DI.00") bad.fetch_add(1);
        (void)p->read();
      }
      if (kept) kept->write(on ? 1.0 : 0.0);
      for (uint32_t id = 1; id < 80; id += 7) {
        if (BxIOPoint* p = io.reg_by_id(id)) (void)p->read_i32();
      }
      io.try_note_unbound("Spindle Rev");
      cycles.fetch_add(1, std::memory_order_relaxed);
    }
  });

  // A script or the SDK: enumeration, paths, texts, diagnostics, unbound list.
  std::thread host([&] {
    std::string error;
    int n = 0;
    while (!stop.load(std::memory_order_acquire)) {
      for (int i = 0; i < io.available_count(); ++i) {
        if (BxIOPoint* p = io.available_handle(i)) {
          io.write_text(p, "t" + std::to_string(n));
          (void)io.read_text(p);
          (void)io.reg_id(p);
        }
        (void)io.available_device(i);
      }
      (void)io.find_point_path("R56/DI.03", &error);
      for (int i = 0; i < io.binding_count(); ++i) (void)io.binding_status(i);
      for (int i = 0; i < io.signal_count(); ++i) (void)io.signal_kind(i);
      io.diag_set("conn.cycles", static_cast<double>(cycles.load()));
      io.diag_set_text(bxdiag::kConnState, n % 2 ? "online" : "offline");
      (void)io.diag_get_text(bxdiag::kConnState);
      io.set_signal("Air Blast", true);
      (void)io.take_unbound();
      ++n;
    }
  });

  for (int round = 1; round <= 150; ++round) publish_card(io, round);
  // Let the cycle run against the last tables for a moment.
  while (cycles.load() < 100) std::this_thread::yield();
  stop.store(true, std::memory_order_release);
  cycle.join();
  host.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(cycles.load(), 0);
  EXPECT_EQ(io.device_count(), 3);  // core/base, the card and Modbus1 of the last round
}

TEST(CatalogueThreads, SignalDrivenOnReadsOnAcrossThreads) {
  BxIO io;
  const int card = io.register_device("R56", "", false);
  BxIOPoint* out = io.register_point(card, "DO.00", "", kBxIOOutput);
  io.add_binding("Spindle On", "R56", "DO.00", "", 5, true, true, false);
  ASSERT_EQ(io.resolve_bindings(), 0);
  std::atomic<bool> stop{false};
  std::thread driver([&] {
    while (!stop.load()) {
      io.drive_signal("Spindle On", true);
      io.set_output_num(5, true);
    }
  });
  // Readers only ever see the pin low (active-low on), never a torn value.
  for (int i = 0; i < 20000; ++i) {
    EXPECT_EQ(out->read(), 0.0);
    EXPECT_TRUE(io.get_signal("Spindle On"));
  }
  stop.store(true);
  driver.join();
}

}  // namespace
