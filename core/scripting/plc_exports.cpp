// The PLC runtime's entry points, exported by number. None lets an exception
// out: a failure becomes the runtime's last error and a 0 result.

#include <cstdio>
#include <exception>
#include <string>

#include "bxcore/scripting_api.h"
#include "scripting/plc_runtime.h"

namespace {

BxPlcRuntime& runtime() { return BxPlcRuntime::instance(); }

// Takes callables that return int, so void entry points hand it a lambda ending in return 0. An
// exception of any type is printed to stderr and turned into 0, which callers of the int functions
// read as failure.
template <typename F>
int guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[plc] internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[plc] internal error\n");
  }
  return 0;
}

// Owns the text behind the pointer bx_plc_last_error returns. One copy per thread, so a call on
// another thread cannot change it; the pointer holds until the same thread asks again.
thread_local std::string t_last_error;

}  // namespace

void bxAPI_plc_pace_by_host(bool on) { runtime().pace_by_host(on); }

// May block: while scans are paced by the host, it returns once the scans due by ns have run or
// the PLC has stopped.
void bxAPI_plc_host_time(int64_t ns) {
  guarded([ns] {
    runtime().host_time(ns);
    return 0;
  });
}

uint64_t bxAPI_plc_scan_count() { return runtime().scan_count(); }

extern "C" {

int bx_plc_load_file(BxInterp* interp, BxTP* tp, const char* path, int period_ms) {
  return guarded([&] { return runtime().load_file(interp, tp, path, period_ms); });
}

int bx_plc_start(void) {
  return guarded([] { return runtime().start(); });
}

void bx_plc_stop(void) {
  guarded([] {
    runtime().stop();
    return 0;
  });
}

void bx_plc_unload(void) {
  guarded([] {
    runtime().unload();
    return 0;
  });
}

int bx_plc_running(void) { return runtime().running() ? 1 : 0; }

void bx_plc_driver_reconnected(void) { runtime().driver_reconnected(); }

const char* bx_plc_last_error(void) {
  guarded([] {
    t_last_error = runtime().last_error();
    return 0;
  });
  return t_last_error.c_str();
}

int bx_plc_error_count(void) { return runtime().error_count(); }

double bx_plc_last_scan_ms(void) { return runtime().last_scan_ms(); }

int bx_plc_overrun_count(void) { return runtime().overrun_count(); }

void bx_plc_create_registers(BxTP* tp) {
  guarded([tp] {
    runtime().create_registers(tp);
    return 0;
  });
}

// Unlike the two load functions, a successful reload also starts the scans.
int bx_plc_reload(void) {
  return guarded([] { return runtime().reload(); });
}

void bx_plc_reserved(void) {}

int bx_plc_supported(void) { return 1; }

// The runtime copies length bytes, so text needs no terminator and may be freed after the call.
int bx_plc_load_source(BxInterp* interp, BxTP* tp, const char* text, size_t length, const char* name,
                       int period_ms) {
  return guarded([&] { return runtime().load_source(interp, tp, text, length, name, period_ms); });
}

}  // extern "C"
