// The feeder hands streamed lines to the interpreter one at a time and waits
// until each has been executed (its motion queued), so a G-code error is tied
// to the line that caused it. It never holds run_mutex across a call into the
// core: a stop that waits for the line in flight aborts the planner and stops
// the interpreter while the feeder waits, and the stop's own interpreter stop
// drops a line that was taken but handed over only after the stop began.

#include <string>

#include "sdk/errors.h"
#include "sdk/feeder.h"
#include "sdk/machine.h"
#include "sdk/messages.h"

namespace bx::sdk {
namespace {

// One streamed line through the interpreter; the error sentence, or "".
std::string execute_line(BxSdkMachine* m, const std::string& line, int number) {
  bxAPI_submit_line(m->interp, line);
  bxAPI_interp_wait_idle(m->interp);
  if (!bxAPI_interp_has_error(m->interp)) return {};
  const BxError error = bxAPI_interp_last_error(m->interp);
  bxAPI_interp_clear_error(m->interp);
  // Each line is a job of its own, whose line is always 1: name the line's
  // place in the run instead.
  return error.message + " (line " + std::to_string(number) + ")";
}

void feeder_loop(BxSdkMachine* m) {
  std::unique_lock<std::mutex> run(m->run_mutex);
  for (;;) {
    m->feeder_wake.wait(run, [m] {
      return m->feeder_stop || (!m->feeder_paused && !m->stream_lines.empty() && m->run_result == 0);
    });
    if (m->feeder_stop) return;
    std::string line = std::move(m->stream_lines.front());
    m->stream_lines.pop_front();
    m->line_in_flight = true;
    const int number = m->lines_finished + 1;
    run.unlock();

    std::string error;
    try {
      error = execute_line(m, line, number);
    } catch (const std::exception& e) {
      error = std::string("The line could not be handed to the interpreter (") + e.what() + ") (line " +
              std::to_string(number) + ")";
    }

    run.lock();
    m->lines_finished += 1;
    m->line_in_flight = false;
    const bool records = !error.empty() && !m->feeder_paused && m->run_open && m->run_result == 0;
    if (records) {
      m->run_result = BX_SDK_E_GCODE;
      std::deque<std::string>().swap(m->stream_lines);
      m->stream_open = false;
    }
    if (!error.empty()) {
      run.unlock();
      push_message(m, BX_SDK_MSG_ERROR, error);
      set_last_error(m, BX_SDK_E_GCODE, error);
      run.lock();
    }
    m->line_finished.notify_all();
  }
}

}  // namespace

void start_feeder(BxSdkMachine* m) {
  m->feeder = std::thread([m] { feeder_loop(m); });
}

void stop_feeder(BxSdkMachine* m) {
  {
    std::lock_guard<std::mutex> run(m->run_mutex);
    m->feeder_stop = true;
  }
  m->feeder_wake.notify_all();
  if (m->feeder.joinable()) m->feeder.join();
}

}  // namespace bx::sdk
