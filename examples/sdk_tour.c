/* A tour of libbrennix_sdk.so: open a machine, arm, home, jog, MDI, run a file, stream two lines,
 * read the state back and close.  Usage: sdk_tour machine.json [card-ip] program.ngc
 * (without card-ip: the card the machine file names).  Exits 1 when a call fails or a run ends
 * with an error. */
#define _POSIX_C_SOURCE 200809L
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

#include "brennix_sdk.h"

static atomic_int done_run, done_result;

static void on_state(void* u, int from, int to) {
  (void)u;
  printf("state %d -> %d\n", from, to);
}
static void on_message(void* u, int level, const char* text) {
  (void)u;
  printf("message [%d] %s\n", level, text);
}
static void on_line(void* u, int run, int line) {
  (void)u;
  printf("run %d at line %d\n", run, line);
}
static void on_run_done(void* u, int run, int result) {
  (void)u;
  atomic_store(&done_result, result);
  atomic_store(&done_run, run); /* after the result: a reader that sees the run sees its result */
}

/* Polls every 10 ms: 0 once the machine is IDLE (and armed when asked), or once run `run`
 * has ended; -9 after `s` seconds. */
static int wait_for(BxSdkMachine* m, int armed, int run, int s) {
  for (int i = 0; i < s * 100; ++i) {
    BxSdkStatus st = {.size = sizeof st};
    bx_sdk_get_status(m, &st);
    if (run ? atomic_load(&done_run) == run : st.state == BX_SDK_STATE_IDLE && (!armed || st.is_armed))
      return 0;
    nanosleep(&(struct timespec){0, 10000000L}, NULL);
  }
  return BX_SDK_E_BUSY;
}

/* The tour goes on after a run that failed (its messages say why) but exits 1 at its end. */
static int run_failed(const char* what, int run) {
  int result = atomic_load(&done_result);
  printf("%s run %d ended with %d\n", what, run, result);
  if (result == 0) return 0;
  fprintf(stderr, "the %s run ended with %d (%s); its messages say why\n", what, result,
          bx_sdk_strerror(result));
  return 1;
}

#define CHECK(call)                                                                \
  do {                                                                             \
    int rc_ = (call);                                                              \
    if (rc_ < 0) {                                                                 \
      char text_[512] = "";                                                        \
      bx_sdk_last_error(m, text_, sizeof text_);                                   \
      fprintf(stderr, "%s failed: %s (%s)\n", #call, bx_sdk_strerror(rc_), text_); \
      bx_sdk_close(m);                                                             \
      return 1;                                                                    \
    }                                                                              \
  } while (0)

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4)
    return fprintf(stderr, "usage: %s machine.json [card-ip] program.ngc\n", argv[0]), 2;
  BxSdkMachine* m = NULL;
  CHECK(bx_sdk_open(argv[1], argc == 4 ? argv[2] : NULL, &m));
  BxSdkCallbacks cb = {.size = sizeof cb,
                       .on_state = on_state,
                       .on_message = on_message,
                       .on_line = on_line,
                       .on_run_done = on_run_done};
  CHECK(bx_sdk_set_callbacks(m, &cb, NULL));
  CHECK(wait_for(m, 0, 0, 5));
  BxSdkControllerInfo info = {.size = sizeof info};
  CHECK(bx_sdk_get_controller_info(m, &info));
  printf("controller: board %s, firmware %.2f, ip %s\n", info.board, info.firmware, info.device_ip);

  CHECK(bx_sdk_enable(m, 1));
  CHECK(wait_for(m, 1, 0, 5));
  CHECK(bx_sdk_home(m, BX_SDK_AXIS_ALL));
  CHECK(wait_for(m, 1, 0, 120));
  CHECK(bx_sdk_jog_step(m, 0, 5.0, 50.0));
  CHECK(wait_for(m, 1, 0, 30));
  CHECK(bx_sdk_mdi(m, "G0 X10 Y10"));
  CHECK(wait_for(m, 1, 0, 30));

  int run = 0;
  CHECK(bx_sdk_run_file(m, argv[argc - 1], &run));
  CHECK(wait_for(m, 1, run, 600));
  int failed = run_failed("file", run);
  CHECK(bx_sdk_stream_begin(m, &run));
  int sent = bx_sdk_send(m, "G1 X0 Y0 F600\r\nG0 Z5\n");
  CHECK(sent == 2 ? 0 : (sent < 0 ? sent : BX_SDK_E_ARG)); /* two lines expected */
  CHECK(bx_sdk_stream_end(m));
  CHECK(wait_for(m, 1, run, 120));
  failed |= run_failed("stream", run);

  BxSdkStatus st = {.size = sizeof st};
  CHECK(bx_sdk_get_status(m, &st));
  printf("position X %.3f Y %.3f Z %.3f, line %d of %d, result %d\n", st.machine_pos[0], st.machine_pos[1],
         st.machine_pos[2], st.current_line, st.lines_sent, st.run_result);
  char text[512];
  int level = 0;
  while (bx_sdk_pop_message(m, &level, text, sizeof text) == 1) printf("queued [%d] %s\n", level, text);
  CHECK(bx_sdk_enable(m, 0));
  bx_sdk_close(m);
  return failed;
}
