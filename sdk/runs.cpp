// A run is one G-code job with an id: a file that the interpreter reads by
// itself, or a stream of lines the caller sends. It starts from a clean core
// (planner aborted, interpreter reset and restarted, overrides pushed again)
// and ends exactly once, with the first non-zero code it was given.

#include "platform/regular_file.h"
#include "sdk/api_edge.h"
#include "sdk/command_runner.h"

namespace bx::sdk {
namespace {

int run_file(BxSdkMachine* m, const char* path, int* run_id, BxSdkEventBatch& batch) {
  if (path == nullptr || *path == '\0')
    return set_last_error(m, BX_SDK_E_ARG, "bx_sdk_run_file: no file given.");
  // A status query, not an open: opening a pipe would wait for a writer
  // with the machine lock held. The interpreter reads the file.
  const auto refusal = bx::platform::check_regular_file(path);
  if (refusal != bx::platform::FileRefusal::kNone) {
    std::string text = std::string("Cannot open the G-code file: ") + path;
    const char* why = bx::platform::file_refusal_text(refusal);
    if (*why != '\0') text = text + " (" + why + ")";
    return set_last_error(m, BX_SDK_E_FILE, text);
  }
  if (int rc = begin_run(m, RunKind::File, "Run file"); rc != BX_SDK_OK) return rc;
  bxAPI_submit_file(m->interp, path);
  set_state(m, BX_SDK_STATE_RUNNING, &batch);
  std::lock_guard<std::mutex> run(m->run_mutex);
  if (run_id != nullptr) *run_id = m->run_id;
  return BX_SDK_OK;
}

int stream_begin(BxSdkMachine* m, int* run_id, BxSdkEventBatch& batch) {
  if (int rc = begin_run(m, RunKind::Stream, "Run"); rc != BX_SDK_OK) return rc;
  set_state(m, BX_SDK_STATE_RUNNING, &batch);
  std::lock_guard<std::mutex> run(m->run_mutex);
  if (run_id != nullptr) *run_id = m->run_id;
  return BX_SDK_OK;
}

}  // namespace

int begin_run(BxSdkMachine* m, RunKind kind, const char* what) {
  const std::string w = what;
  if (!m->enabled) return set_last_error(m, BX_SDK_E_STATE, w + ": enable the machine first.");
  if (m->state == BX_SDK_STATE_DISCONNECTED) {
    return set_last_error(m, BX_SDK_E_NOT_CONNECTED, w + ": the controller is not connected.");
  }
  bool open;
  {
    std::lock_guard<std::mutex> run(m->run_mutex);
    open = m->run_open;
  }
  if (m->state != BX_SDK_STATE_IDLE || open)
    return set_last_error(m, BX_SDK_E_BUSY, w + ": the machine is busy.");

  bxAPI_tp_abort(m->planner);
  bxAPI_interp_stop(m->interp);
  bxAPI_reset(m->interp);
  restart_interpreter(m);
  bxAPI_interp_clear_error(m->interp);
  bxAPI_tp_set_feedhold(m->planner, false);
  apply_overrides(m);
  bxAPI_set_executing_gcode_line(m->planner, 0);
  m->send_driver_signal(kDriverSignalRunStart, 0);
  {
    std::lock_guard<std::mutex> run(m->run_mutex);
    m->stream_lines.clear();
    m->stream_open = kind == RunKind::Stream;
    m->run_open = true;
    m->run_is_file = kind == RunKind::File;
    m->run_ended = false;
    m->lines_sent = m->lines_finished = m->run_result = m->lines_done = 0;
    m->run_id += 1;
  }
  m->last_line_reported = 0;
  m->was_busy = kind == RunKind::File;
  m->grace_ticks = 0;
  return BX_SDK_OK;
}

void end_run(BxSdkMachine* m, int code, BxSdkEventBatch* batch) {
  int id, result;
  {
    std::lock_guard<std::mutex> run(m->run_mutex);
    if (!m->run_open) return;
    if (m->run_result == 0) m->run_result = code;
    m->stream_open = false;
    m->run_open = false;
    m->run_ended = true;
    std::deque<std::string>().swap(m->stream_lines);
    id = m->run_id;
    result = m->run_result;
  }
  if (batch != nullptr) {
    batch->run_done = true;
    batch->done_run_id = id;
    batch->result = result;
  }
}

}  // namespace bx::sdk

using namespace bx::sdk;

extern "C" {

BX_SDK_API int bx_sdk_run_file(BxSdkMachine* m, const char* path, int* run_id) {
  return run_command(m, "bx_sdk_run_file", [&](BxSdkEventBatch& b) { return run_file(m, path, run_id, b); });
}

BX_SDK_API int bx_sdk_stream_begin(BxSdkMachine* m, int* run_id) {
  return run_command(m, "bx_sdk_stream_begin",
                     [&](BxSdkEventBatch& b) { return stream_begin(m, run_id, b); });
}

}  // extern "C"
