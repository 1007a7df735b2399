// A C++ host that knows nothing but brennix_sdk.h and libbrennix_sdk.so: every
// function of the header called with a NULL machine or NULL arguments, each
// refused without a crash. Exit status 0 when all went as expected.

#include <cstdio>
#include <cstring>

#include "brennix_sdk.h"

namespace {

// Counts failed checks instead of stopping at the first, so one run reports each of them; main
// turns the count into the exit status.
int failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "cpp_host: %s\n", what);
    ++failures;
  }
}

}  // namespace

// argc serves only the condition before the discover call: it is not negative in a started
// program, so that call is compiled and linked without being run.
int main(int argc, char**) {
  BxSdkMachine* m = nullptr;
  char text[256] = {};
  int value = 0;
  double number = 0.0;
  BxSdkStatus status{};
  // Each struct is zeroed and then given its own size before its address is passed, so the calls
  // below get a filled-in argument beside the null machine.
  status.size = sizeof status;
  BxSdkAxisInfo axis{};
  axis.size = sizeof axis;
  BxSdkControllerInfo info{};
  info.size = sizeof info;
  BxSdkCallbacks callbacks{};
  callbacks.size = sizeof callbacks;

  expect(std::strcmp(bx_sdk_version(), "1.3.0") == 0, "version");
  expect(bx_sdk_core_version() != nullptr, "core version");
  expect(bx_sdk_strerror(BX_SDK_E_ARG) != nullptr, "strerror");
  // The left side of && is evaluated first, so m is read after the call could have written it: a
  // refused open must leave it null.
  expect(bx_sdk_open(nullptr, nullptr, &m) == BX_SDK_E_ARG && m == nullptr, "open");
  bx_sdk_close(nullptr);
  // Asked after the refused open, so a call has already failed on this thread; the text must have
  // a length above 0 even without a machine.
  expect(bx_sdk_last_error(nullptr, text, sizeof text) > 0, "thread error");
  expect(bx_sdk_pop_message(nullptr, &value, text, sizeof text) == BX_SDK_E_ARG, "pop_message");

  // A braced list is evaluated from left to right, so each call has been made before the loop
  // looks at the first code.
  const int refused[] = {
      bx_sdk_enable(nullptr, 1),
      bx_sdk_estop(nullptr),
      bx_sdk_feed_hold(nullptr),
      bx_sdk_resume(nullptr),
      bx_sdk_stop(nullptr),
      bx_sdk_reset(nullptr),
      bx_sdk_home(nullptr, BX_SDK_AXIS_ALL),
      bx_sdk_run_file(nullptr, "x.ngc", &value),
      bx_sdk_stream_begin(nullptr, &value),
      bx_sdk_send(nullptr, "G0 X1"),
      bx_sdk_stream_end(nullptr),
      bx_sdk_jog_start(nullptr, 0, 1, 50.0),
      bx_sdk_jog_step(nullptr, 0, 1.0, 50.0),
      bx_sdk_jog_stop(nullptr),
      bx_sdk_mdi(nullptr, "G0 X1"),
      bx_sdk_set_work_zero(nullptr, 1),
      bx_sdk_set_output(nullptr, "Coolant Flood", 1),
      bx_sdk_get_input(nullptr, "Probe", &value),
      bx_sdk_get_param(nullptr, 5221, &number),
      bx_sdk_set_feed_override(nullptr, 100.0),
      bx_sdk_set_rapid_override(nullptr, 100.0),
      bx_sdk_set_power_override(nullptr, 100.0),
      bx_sdk_get_status(nullptr, &status),
      bx_sdk_get_axis_info(nullptr, 0, &axis),
      bx_sdk_get_controller_info(nullptr, &info),
      bx_sdk_set_callbacks(nullptr, &callbacks, nullptr),
      bx_sdk_config_set_double(nullptr, "tp.max_velocity", 1.0),
      bx_sdk_config_set_int(nullptr, "config_version", 2),
      bx_sdk_config_set_bool(nullptr, "metric_units", 1),
      bx_sdk_config_set_string(nullptr, "driver", "dryrun_driver.so"),
      bx_sdk_config_save(nullptr),
      bx_sdk_config_discard(nullptr),
      bx_sdk_config_set_axis(nullptr, 0, 100.0, 6000.0, 500.0, 0.0, 100.0),
      bx_sdk_config_set_laser(nullptr, "", 0.0, 0.0, 100.0, 0),
  };
  for (int code : refused) expect(code == BX_SDK_E_ARG, "a NULL machine or path is refused with -1");

  expect(bx_sdk_config_get_double(nullptr, "tp.max_velocity", 2.5) == 2.5, "config_get_double default");
  expect(bx_sdk_config_get_int(nullptr, "config_version", 7) == 7, "config_get_int default");
  // Returns -1 and still copies the fallback into text, so both the code and the buffer are
  // checked, in that order.
  expect(bx_sdk_config_get_string(nullptr, "driver", text, sizeof text, "none") == -1 &&
             std::strcmp(text, "none") == 0,
         "config_get_string default");
  // Never run: a search goes out on the machine's network adapters.
  if (argc < 0) expect(bx_sdk_discover(nullptr, 0, 0) >= 0, "discover");
  return failures == 0 ? 0 : 1;
}
