#pragma once
// The process's PLC runtime on a test machine; every test leaves it unloaded.

#include <gtest/gtest.h>

#include <string>

#include "bxcore/scripting_api.h"
#include "script_fixture.h"
#include "scripting/machine_lifetime.h"

namespace bxtest {

class PlcTest : public ::testing::Test {
 protected:
  PlcTest() { wire_pendant(*machine.tp.io()); }
  ~PlcTest() override {
    bx_plc_unload();
    bx_scripting_forget_machine(&machine.tp, &machine.interp);
  }

  int load(const std::string& source, int period_ms = 5, const char* name = "cell.lua") {
    return bx_plc_load_source(&machine.interp, &machine.tp, source.data(), source.size(), name, period_ms);
  }
  double reg(const std::string& path) {
    BxIOPoint* p = machine.tp.io()->find_point_path(path);
    return p != nullptr ? p->read() : -1.0;
  }
  std::string reg_text(const std::string& path) {
    return machine.tp.io()->read_text(machine.tp.io()->find_point_path(path));
  }
  void set_point(const std::string& path, double v) { machine.tp.io()->find_point_path(path)->write(v); }
  // Waits until the register reaches at least n (scans are asynchronous).
  bool reg_reaches(const std::string& path, double n) {
    return eventually([&] { return reg(path) >= n; });
  }

  ScriptMachine machine;
};

}  // namespace bxtest
