/* A host program in plain C11 that uses nothing but brennix_sdk.h and
 * libbrennix_sdk.so: it checks the records' layout, opens the machine file
 * given as its argument on the dry-run driver, calls every machine function
 * once, reads the error texts and the queued messages, and closes it. Exit
 * status 0 when all went as expected. */

#define _POSIX_C_SOURCE 199309L /* nanosleep */

#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "brennix_sdk.h"

/* Hosts are compiled against these offsets, so a field that moves must stop the build here instead
   of making a host read the wrong bytes at run time. Other languages that declare the records by
   hand depend on the same numbers. */
_Static_assert(offsetof(BxSdkStatus, state) == 4, "state");
_Static_assert(offsetof(BxSdkStatus, enabled) == 8, "enabled");
_Static_assert(offsetof(BxSdkStatus, is_armed) == 12, "is_armed");
_Static_assert(offsetof(BxSdkStatus, connected) == 16, "connected");
_Static_assert(offsetof(BxSdkStatus, estop_active) == 20, "estop_active");
_Static_assert(offsetof(BxSdkStatus, fault_active) == 24, "fault_active");
_Static_assert(offsetof(BxSdkStatus, is_homing) == 28, "is_homing");
_Static_assert(offsetof(BxSdkStatus, referenced_mask) == 32, "referenced_mask");
_Static_assert(offsetof(BxSdkStatus, reserved0) == 36, "reserved0");
/* reserved0 fills bytes 36 to 39, which puts the doubles on a multiple of 8. Six axes of 8 bytes
   take 48, so work_pos follows at 88 and feed_rate at 136. */
_Static_assert(offsetof(BxSdkStatus, machine_pos) == 40, "machine_pos");
_Static_assert(offsetof(BxSdkStatus, work_pos) == 88, "work_pos");
_Static_assert(offsetof(BxSdkStatus, feed_rate) == 136, "feed_rate");
_Static_assert(offsetof(BxSdkStatus, spindle_rpm_cmd) == 144, "spindle_rpm_cmd");
_Static_assert(offsetof(BxSdkStatus, spindle_rpm) == 152, "spindle_rpm");
_Static_assert(offsetof(BxSdkStatus, laser_power_pct) == 160, "laser_power_pct");
_Static_assert(offsetof(BxSdkStatus, run_id) == 168, "run_id");
_Static_assert(offsetof(BxSdkStatus, lines_sent) == 172, "lines_sent");
_Static_assert(offsetof(BxSdkStatus, lines_queued) == 176, "lines_queued");
_Static_assert(offsetof(BxSdkStatus, current_line) == 180, "current_line");
_Static_assert(offsetof(BxSdkStatus, stream_open) == 184, "stream_open");
_Static_assert(offsetof(BxSdkStatus, run_ended) == 188, "run_ended");
_Static_assert(offsetof(BxSdkStatus, run_result) == 192, "run_result");
_Static_assert(offsetof(BxSdkStatus, reserved1) == 196, "reserved1");
_Static_assert(offsetof(BxSdkStatus, reserved2) == 200, "reserved2");
_Static_assert(offsetof(BxSdkStatus, messages_pending) == 204, "messages_pending");
/* The last int ends at 204 + 4 = 208, already a multiple of 8, so there is no padding at the end. */
_Static_assert(sizeof(BxSdkStatus) == 208, "BxSdkStatus");

_Static_assert(offsetof(BxSdkAxisInfo, configured) == 4, "configured");
_Static_assert(offsetof(BxSdkAxisInfo, referenced) == 8, "referenced");
/* referenced ends at 12; the four bytes up to 16 keep the doubles aligned. */
_Static_assert(offsetof(BxSdkAxisInfo, counts_per_unit) == 16, "counts_per_unit");
_Static_assert(offsetof(BxSdkAxisInfo, resolution) == 24, "resolution");
_Static_assert(offsetof(BxSdkAxisInfo, max_velocity) == 32, "max_velocity");
_Static_assert(offsetof(BxSdkAxisInfo, max_accel) == 40, "max_accel");
_Static_assert(offsetof(BxSdkAxisInfo, min_limit) == 48, "min_limit");
_Static_assert(offsetof(BxSdkAxisInfo, max_limit) == 56, "max_limit");
_Static_assert(sizeof(BxSdkAxisInfo) == 64, "BxSdkAxisInfo");

_Static_assert(offsetof(BxSdkControllerInfo, connected) == 4, "connected");
_Static_assert(offsetof(BxSdkControllerInfo, hw_id) == 8, "hw_id");
_Static_assert(offsetof(BxSdkControllerInfo, serial) == 12, "serial");
_Static_assert(offsetof(BxSdkControllerInfo, fpga) == 16, "fpga");
_Static_assert(offsetof(BxSdkControllerInfo, firmware) == 24, "firmware");
_Static_assert(offsetof(BxSdkControllerInfo, board) == 32, "board");
/* The texts are fixed arrays inside the record, so each offset also pins the length of the one
   before: board has 64 - 32 = 32 bytes with its terminator, device_ip 48 and driver_name 64. */
_Static_assert(offsetof(BxSdkControllerInfo, device_ip) == 64, "device_ip");
_Static_assert(offsetof(BxSdkControllerInfo, driver_name) == 112, "driver_name");
_Static_assert(offsetof(BxSdkControllerInfo, driver_version) == 176, "driver_version");
_Static_assert(offsetof(BxSdkControllerInfo, core_version) == 208, "core_version");
_Static_assert(sizeof(BxSdkControllerInfo) == 240, "BxSdkControllerInfo");

/* The callbacks lie 8 bytes apart, so these checks hold only where function pointers have 8 bytes. */
_Static_assert(offsetof(BxSdkCallbacks, on_state) == 8, "on_state");
_Static_assert(offsetof(BxSdkCallbacks, on_message) == 16, "on_message");
_Static_assert(offsetof(BxSdkCallbacks, on_line) == 24, "on_line");
_Static_assert(offsetof(BxSdkCallbacks, on_run_done) == 32, "on_run_done");
_Static_assert(sizeof(BxSdkCallbacks) == 40, "BxSdkCallbacks");

_Static_assert(offsetof(BxSdkBoard, ip) == 4, "ip");
_Static_assert(offsetof(BxSdkBoard, serial) == 20, "serial");
_Static_assert(offsetof(BxSdkBoard, board_id) == 24, "board_id");
_Static_assert(offsetof(BxSdkBoard, firmware) == 32, "firmware");
_Static_assert(offsetof(BxSdkBoard, fpga) == 40, "fpga");
_Static_assert(offsetof(BxSdkBoard, board_name) == 44, "board_name");
_Static_assert(offsetof(BxSdkBoard, board_known) == 76, "board_known");
_Static_assert(offsetof(BxSdkBoard, bootloader) == 80, "bootloader");
_Static_assert(offsetof(BxSdkBoard, duplicate_ip) == 84, "duplicate_ip");
_Static_assert(offsetof(BxSdkBoard, in_use) == 88, "in_use");
_Static_assert(offsetof(BxSdkBoard, in_use_by) == 92, "in_use_by");
_Static_assert(sizeof(BxSdkBoard) == 160, "BxSdkBoard");

/* Plain int, because only the main thread calls expect; the callback, which can run on the
   watcher's thread, must not touch it. */
static int failures = 0;

/* A failed check is counted and the program goes on, so one run reports every check that fails;
   main turns the count into the exit status. */
static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "c_host: %s\n", what);
    ++failures;
  }
}

/* user is the address of the counter in exercise, handed over with bx_sdk_set_callbacks. */
static void on_state(void* user, int old_state, int new_state) {
  (void)old_state;
  (void)new_state;
  atomic_fetch_add((atomic_int*)user, 1); /* the watcher's thread and the caller's */
}

/* Testing the difference both ways does without fabs and the math library; a NaN on either side
   compares false and gives 0. */
static int near(double a, double b) { return a - b < 1e-6 && b - a < 1e-6; }

/* Waits (up to about 20 s) until the machine is idle again. */
static int wait_idle(BxSdkMachine* m) {
  int i;
  /* 2000 polls with 10 ms of sleep between them make the 20 s. A status call that fails counts as
     not idle yet, and the caller gets 0 when the polls run out. */
  for (i = 0; i < 2000; ++i) {
    BxSdkStatus s;
    memset(&s, 0, sizeof s);
    /* The call refuses a record whose size is not exact, so it is set before every use. */
    s.size = (int)sizeof s;
    if (bx_sdk_get_status(m, &s) == BX_SDK_OK && s.state == BX_SDK_STATE_IDLE) return 1;
    {
      struct timespec t = {0, 10000000};
      nanosleep(&t, NULL);
    }
  }
  return 0;
}

/* The configuration functions on the machine's file; the edits are staged
 * and dropped, never saved. */
static void exercise_config(const char* path) {
  char text[64];
  expect(bx_sdk_config_set_double(path, "tp.max_velocity", 150.0) == BX_SDK_OK, "config_set_double");
  /* The getter sees the staged value before any save. The fallback 0.0 differs from the expected
     150.0, so a missing key cannot pass. */
  expect(bx_sdk_config_get_double(path, "tp.max_velocity", 0.0) == 150.0, "config_get_double");
  expect(bx_sdk_config_set_int(path, "tp.lookahead_segments", 32) == BX_SDK_OK, "config_set_int");
  expect(bx_sdk_config_get_int(path, "tp.lookahead_segments", 0) == 32, "config_get_int");
  expect(bx_sdk_config_set_bool(path, "tp.laser_mode", 1) == BX_SDK_OK, "config_set_bool");
  expect(bx_sdk_config_set_string(path, "driver", "dryrun_driver.so") == BX_SDK_OK, "config_set_string");
  expect(bx_sdk_config_get_string(path, "driver", text, (int)sizeof text, "") > 0, "config_get_string");
  expect(bx_sdk_config_set_axis(path, 0, 100.0, 6000.0, 500.0, -5.0, 400.0) == BX_SDK_OK, "config_set_axis");
  expect(bx_sdk_config_set_laser(path, "", 0.0, 0.0, 100.0, 0) == BX_SDK_OK, "config_set_laser");
  expect(bx_sdk_config_discard(path) == BX_SDK_OK, "config_discard");
  /* 200.0 is what the machine file must hold: 150.0 here would mean the edit outlived the discard,
     0.0 that the key is missing. */
  expect(bx_sdk_config_get_double(path, "tp.max_velocity", 0.0) == 200.0, "discarded");
  /* Without a path the save is refused, so the function is called but no file is written. */
  expect(bx_sdk_config_save(NULL) == BX_SDK_E_ARG, "config_save needs a path");
}

/* Every machine function once, each where it succeeds. */
static void exercise(BxSdkMachine* m, const char* path) {
  BxSdkCallbacks cb;
  BxSdkStatus status;
  BxSdkAxisInfo axis;
  BxSdkControllerInfo info;
  atomic_int changes = 0;
  /* The starting values differ from the expected results (0, 1 and 1.0), so a call that leaves its
     output untouched fails the check. */
  int value = -1, run = 0;
  double param = -1.0;

  /* Zeroing leaves the three other callbacks NULL; only state changes are reported. */
  memset(&cb, 0, sizeof cb);
  cb.size = (int)sizeof cb;
  cb.on_state = on_state;
  expect(bx_sdk_set_callbacks(m, &cb, &changes) == BX_SDK_OK, "set_callbacks");
  expect(bx_sdk_enable(m, 1) == BX_SDK_OK, "enable");
  expect(bx_sdk_set_feed_override(m, 100.0) == BX_SDK_OK, "feed override");
  expect(bx_sdk_set_rapid_override(m, 100.0) == BX_SDK_OK, "rapid override");
  expect(bx_sdk_set_power_override(m, 100.0) == BX_SDK_OK, "power override");
  /* wait_idle runs only when the command was accepted. Each move has to finish before the next,
     because the positions checked below add up. */
  expect(bx_sdk_mdi(m, "G53 G0 X1") == BX_SDK_OK && wait_idle(m), "mdi");
  expect(bx_sdk_set_work_zero(m, 1) == BX_SDK_OK && wait_idle(m), "work zero");
  /* The work zero was set with X at machine position 1, so the stored offset reads 1.0. */
  expect(bx_sdk_get_param(m, 5221, &param) == BX_SDK_OK && param == 1.0, "get_param");
  expect(bx_sdk_jog_step(m, 0, 0.5, 50.0) == BX_SDK_OK && wait_idle(m), "jog step");
  /* This jog has no end of its own, so there is no wait until jog_stop has been called. */
  expect(bx_sdk_jog_start(m, 1, 1, 10.0) == BX_SDK_OK, "jog start");
  expect(bx_sdk_jog_stop(m) == BX_SDK_OK && wait_idle(m), "jog stop");
  expect(bx_sdk_set_output(m, "Coolant Flood", 1) == BX_SDK_OK, "set_output");
  expect(bx_sdk_get_input(m, "Door Closed", &value) == BX_SDK_OK && value == 0, "get_input");
  expect(bx_sdk_home(m, BX_SDK_AXIS_ALL) == BX_SDK_OK, "home");

  memset(&status, 0, sizeof status);
  status.size = (int)sizeof status;
  expect(bx_sdk_get_status(m, &status) == BX_SDK_OK && status.enabled == 1, "get_status");
  /* X went to 1 and was stepped by 0.5, giving 1.5 in machine coordinates; less the work zero at 1
     that is 0.5. The jog of axis 1 and the home call must leave X where it is. */
  expect(near(status.machine_pos[0], 1.5) && near(status.work_pos[0], 0.5), "positions");
  memset(&axis, 0, sizeof axis);
  axis.size = (int)sizeof axis;
  expect(bx_sdk_get_axis_info(m, 0, &axis) == BX_SDK_OK && axis.counts_per_unit == 100.0, "get_axis_info");
  memset(&info, 0, sizeof info);
  info.size = (int)sizeof info;
  expect(bx_sdk_get_controller_info(m, &info) == BX_SDK_OK && info.connected == 1, "get_controller_info");

  /* The MDI lines and jogs before this take no run number, so the first stream is run 1. */
  expect(bx_sdk_stream_begin(m, &run) == BX_SDK_OK && run == 1, "stream_begin");
  /* The result is the number of lines the run has been sent so far, not an error code; the line
     feed at the end adds no third line. */
  expect(bx_sdk_send(m, "G91 G1 X0.1 F600\nG1 X0.1\n") == 2, "send");
  /* The two short moves may be over already, and then there is nothing to hold. The second call is
     made only when the first did not succeed, and must then report the wrong state. The resume
     below works the same way. */
  expect(bx_sdk_feed_hold(m) == BX_SDK_OK || bx_sdk_feed_hold(m) == BX_SDK_E_STATE, "feed_hold");
  expect(bx_sdk_resume(m) == BX_SDK_OK || bx_sdk_resume(m) == BX_SDK_E_STATE, "resume");
  expect(bx_sdk_stream_end(m) == BX_SDK_OK && wait_idle(m), "stream_end");
  expect(bx_sdk_run_file(m, "", &run) == BX_SDK_E_ARG, "run_file without a file");
  /* The run is over by now; stop has to succeed on an idle machine too. */
  expect(bx_sdk_stop(m) == BX_SDK_OK, "stop");
  expect(bx_sdk_reset(m) == BX_SDK_OK, "reset");
  expect(bx_sdk_estop(m) == BX_SDK_OK, "estop");
  expect(changes > 0, "on_state called");
  exercise_config(path);
  /* The counter lives in this function's frame, so the callback must be cleared before returning,
     while the machine stays open. */
  expect(bx_sdk_set_callbacks(m, NULL, NULL) == BX_SDK_OK, "clear callbacks");
}

int main(int argc, char** argv) {
  BxSdkMachine* m = NULL;
  char text[512];
  int level = -1;

  if (argc < 2) {
    fprintf(stderr, "usage: c_host machine.json\n");
    return 2;
  }
  /* The version is compared exactly, so this text changes together with the library's version. */
  expect(strcmp(bx_sdk_version(), "1.3.0") == 0, "SDK version");
  expect(strcmp(bx_sdk_strerror(BX_SDK_E_STOPPED), "stopped") == 0, "strerror");
  expect(bx_sdk_core_version()[0] != '\0', "core version");

  /* A refused open leaves its sentence on this thread. */
  expect(bx_sdk_open(argv[1], "300.1.1.1", &m) == BX_SDK_E_ARG && m == NULL, "bad address refused");
  /* No machine came back from the refused open, so the sentence is read with NULL, on the thread
     that made the call. */
  expect(bx_sdk_last_error(NULL, text, (int)sizeof text) > 0 && strstr(text, "\"300.1.1.1\"") != NULL,
         "the refusal quotes the address");

  /* Nothing further can be tested without a machine, so this failure ends the program at once
     instead of being counted. */
  if (bx_sdk_open(argv[1], NULL, &m) != BX_SDK_OK || m == NULL) {
    bx_sdk_last_error(NULL, text, (int)sizeof text);
    fprintf(stderr, "c_host: open failed: %s\n", text);
    return 1;
  }
  /* The refusal above belongs to the thread and must not show up as the new machine's error. */
  expect(bx_sdk_last_error(m, text, (int)sizeof text) == 0 && text[0] == '\0', "no error after a good open");
  exercise(m, argv[1]);
  while (bx_sdk_pop_message(m, &level, text, (int)sizeof text) == 1) printf("message %d: %s\n", level, text);
  /* A NULL machine gives an error, not the 0 that an empty queue would give. */
  expect(bx_sdk_pop_message(NULL, &level, text, (int)sizeof text) == BX_SDK_E_ARG, "pop without a machine");
  bx_sdk_close(m);
  /* Never run: a search goes out on the machine's network adapters. */
  if (argc < 0) expect(bx_sdk_discover(NULL, 0, 0) >= 0, "discover");
  /* The count itself is not returned: an exit status keeps only 8 bits, so 256 failures would look
     like success. */
  return failures == 0 ? 0 : 1;
}
