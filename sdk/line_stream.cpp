// Streamed lines: the caller's thread splits a text and queues it whole or
// not at all, under run_mutex only, so sending never waits for a command or
// a watcher tick. The feeder thread hands the lines to the interpreter one
// at a time.

#include "sdk/api_edge.h"
#include "sdk/errors.h"
#include "sdk/line_split.h"
#include "sdk/machine.h"
#include "sdk/machine_handles.h"

namespace bx::sdk {
namespace {

constexpr size_t kMaxWaitingLines = 100000;

int send(BxSdkMachine* m, const char* text) {
  if (text == nullptr) return set_last_error(m, BX_SDK_E_ARG, "bx_sdk_send: no G-code given.");
  std::vector<std::string> lines = split_stream_text(text);
  int accepted;
  {
    std::lock_guard<std::mutex> run(m->run_mutex);
    // A stream the feeder ended on a G-code error answers the same before
    // and after its motion settled: the caller may not know it ended yet.
    const bool ended_on_error = m->run_ended && !m->run_is_file && m->run_result == BX_SDK_E_GCODE;
    if (!m->run_open && !ended_on_error) {
      return set_last_error(m, BX_SDK_E_STATE,
                            "bx_sdk_send: no run is open - call bx_sdk_stream_begin first.");
    }
    if (m->run_result != 0) {
      return set_last_error(m, m->run_result,
                            "The run has already ended with an error - see bx_sdk_pop_message.");
    }
    if (!m->stream_open) {
      return set_last_error(m, BX_SDK_E_STATE,
                            "bx_sdk_send: bx_sdk_stream_end was already called for this run.");
    }
    if (m->stream_lines.size() + lines.size() > kMaxWaitingLines) {
      return set_last_error(m, BX_SDK_E_BUSY,
                            "bx_sdk_send: 100 000 lines are already waiting - send again shortly.");
    }
    for (std::string& line : lines) m->stream_lines.push_back(std::move(line));
    m->lines_sent += static_cast<int>(lines.size());
    accepted = m->lines_sent;
  }
  m->feeder_wake.notify_one();
  return accepted;
}

int stream_end(BxSdkMachine* m) {
  std::lock_guard<std::mutex> run(m->run_mutex);
  if (m->stream_open) {
    m->stream_open = false;
    return BX_SDK_OK;
  }
  if (!m->run_open) return set_last_error(m, BX_SDK_E_STATE, "bx_sdk_stream_end: no run is open.");
  return BX_SDK_OK;
}

}  // namespace
}  // namespace bx::sdk

using namespace bx::sdk;

extern "C" {

BX_SDK_API int bx_sdk_send(BxSdkMachine* m, const char* text) {
  return api_edge(static_cast<int>(BX_SDK_E_CORE),
                  [&] { return with_open_machine(m, "bx_sdk_send", [&] { return send(m, text); }); });
}

BX_SDK_API int bx_sdk_stream_end(BxSdkMachine* m) {
  return api_edge(static_cast<int>(BX_SDK_E_CORE),
                  [&] { return with_open_machine(m, "bx_sdk_stream_end", [&] { return stream_end(m); }); });
}

}  // extern "C"
