#pragma once
// A planner with a spindle speed range and a card device whose output points
// can be bound to signals, for the spindle, coolant and aux motor tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "io/io_catalogue.h"
#include "planner/planner.h"

namespace bxtest {

struct OutputBinding {
  const char* signal;
  bool active_low = false;
};

class OutputTest : public ::testing::Test {
 protected:
  OutputTest() {
    BxTPConfig c;
    c.max_velocity = 100.0;
    c.max_accel = 1000.0;
    c.max_rpm = 24000.0;
    c.min_rpm = 6000.0;
    tp = std::make_unique<BxTP>(c);
    io = tp->io();
    card = io->register_device("card", "Card", false);
  }

  // One output point per signal ("card/<signal>"), bound and resolved.
  void bind(const std::vector<OutputBinding>& rows) {
    for (const OutputBinding& row : rows) {
      io->register_point(card, row.signal, "", kBxIOOutput);
      io->add_binding(row.signal, "card", row.signal, "", -1, true, row.active_low, false);
    }
    ASSERT_EQ(io->resolve_bindings(), 0);
  }
  BxIOPoint* point(const std::string& pin) { return io->find_point("card", pin); }
  double value(const std::string& pin) {
    BxIOPoint* p = point(pin);
    return p != nullptr ? p->read() : -1.0;
  }

  std::unique_ptr<BxTP> tp;
  BxIO* io = nullptr;
  int card = -1;
};

inline BxAuxMotor aux_motor(const char* name, int motor, double velocity = 100.0,
                            double acceleration = 1000.0) {
  BxAuxMotor m;
  snprintf(m.name, sizeof m.name, "%s", name);
  m.motor_idx = motor;
  m.velocity = velocity;
  m.acceleration = acceleration;
  return m;
}

}  // namespace bxtest
