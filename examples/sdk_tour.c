/* A tour of libbrennix_sdk.so: open a machine, arm it, home, jog, MDI, run a
 * file, stream two lines, read the state back and close.
 *   sdk_tour machine.json [card-ip] program.ngc   (no card-ip: the card the file names) */
#define _POSIX_C_SOURCE 200809L
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

#include "brennix_sdk.h"

static atomic_int done_run, done_result;

static void on_state(void* u, int from, int to) { (void)u; printf("state %d -> %d\n", from, to); }
static void on_message(void* u, int level, const char* text) { (void)u; printf("message [%d] %s\n", level, text); }
static void on_line(void* u, int run, int line) { (void)u; printf("run %d at line %d\n", run, line); }
static void on_run_done(void* u, int run, int result) {
  (void)u;
  atomic_store(&done_result, result);
  atomic_store(&done_run, run);
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static BxSdkStatus status_of(BxSdkMachine* m) {
  BxSdkStatus s = {.size = sizeof s};
  bx_sdk_get_status(m, &s);
  return s;
}

/* Polls until the machine is IDLE (and armed when asked); 0, or -9 after seconds. */
static int wait_idle(BxSdkMachine* m, int armed, int seconds) {
  for (int i = 0; i < seconds * 100; ++i, sleep_ms(10)) {
    BxSdkStatus s = status_of(m);
    if (s.state == BX_SDK_STATE_IDLE && (!armed || s.is_armed)) return 0;
  }
  return BX_SDK_E_BUSY;
}

static int wait_run(int run, int seconds) {
  for (int i = 0; i < seconds * 100 && atomic_load(&done_run) != run; ++i) sleep_ms(10);
  return atomic_load(&done_run) == run ? 0 : BX_SDK_E_BUSY;
}

static int fail(BxSdkMachine* m, const char* what, int code) {
  char text[512] = "";
  bx_sdk_last_error(m, text, sizeof text);
  fprintf(stderr, "%s failed: %s (%s)\n", what, bx_sdk_strerror(code), text);
  bx_sdk_close(m);
  return 1;
}

#define CHECK(call) do { int rc_ = (call); if (rc_ < 0) return fail(m, #call, rc_); } while (0)

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: %s machine.json [card-ip] program.ngc\n", argv[0]);
    return 2;
  }
  BxSdkMachine* m = NULL;
  CHECK(bx_sdk_open(argv[1], argc == 4 ? argv[2] : NULL, &m));
  BxSdkCallbacks cb = {.size = sizeof cb, .on_state = on_state, .on_message = on_message, .on_line = on_line,
                       .on_run_done = on_run_done};
  CHECK(bx_sdk_set_callbacks(m, &cb, NULL));
  CHECK(wait_idle(m, 0, 5));
  BxSdkControllerInfo info = {.size = sizeof info};
  CHECK(bx_sdk_get_controller_info(m, &info));
  printf("controller: board %s, firmware %.2f, ip %s\n", info.board, info.firmware, info.device_ip);

  CHECK(bx_sdk_enable(m, 1));
  CHECK(wait_idle(m, 1, 5));
  CHECK(bx_sdk_home(m, BX_SDK_AXIS_ALL));
  CHECK(wait_idle(m, 1, 120));
  CHECK(bx_sdk_jog_step(m, 0, 5.0, 50.0));
  CHECK(wait_idle(m, 1, 30));
  CHECK(bx_sdk_mdi(m, "G0 X10 Y10"));
  CHECK(wait_idle(m, 1, 30));

  int run = 0;
  CHECK(bx_sdk_run_file(m, argv[argc - 1], &run));
  CHECK(wait_run(run, 600));
  printf("file run %d ended with %d\n", run, atomic_load(&done_result));
  CHECK(bx_sdk_stream_begin(m, &run));
  int sent = bx_sdk_send(m, "G1 X0 Y0 F600\r\nG0 Z5\n");
  CHECK(sent == 2 ? 0 : (sent < 0 ? sent : BX_SDK_E_ARG));
  CHECK(bx_sdk_stream_end(m));
  CHECK(wait_run(run, 120));
  printf("stream run %d ended with %d\n", run, atomic_load(&done_result));

  BxSdkStatus s = status_of(m);
  printf("position X %.3f Y %.3f Z %.3f, line %d of %d, result %d\n", s.machine_pos[0], s.machine_pos[1],
         s.machine_pos[2], s.current_line, s.lines_sent, s.run_result);
  char text[512];
  int level = 0;
  while (bx_sdk_pop_message(m, &level, text, sizeof text) == 1) printf("queued [%d] %s\n", level, text);
  CHECK(bx_sdk_enable(m, 0));
  bx_sdk_close(m);
  return 0;
}
