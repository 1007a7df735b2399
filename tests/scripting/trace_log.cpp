/*
 * Collects trace messages while a TraceLog lives, one line each with source, W or I, and text, as
 * in "plc W scan overran". Messages may come from other threads, so a mutex guards the lines.
 */
#include "bxcore/scripting_api.h"
#include "script_fixture.h"

namespace bxtest {

TraceLog::TraceLog() {
  bxAPI_set_trace_handler([this](const char* source, const std::string& text, bool warning) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::string(source) + (warning ? " W " : " I ") + text);
  });
}

// The handler holds this, so it is removed before the members are destroyed.
TraceLog::~TraceLog() { bxAPI_set_trace_handler(nullptr); }

// Returns a copy, so callers can walk the lines without holding the lock.
std::vector<std::string> TraceLog::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool TraceLog::has(const std::string& line) const { return count(line) > 0; }

int TraceLog::count(const std::string& line) const {
  int n = 0;
  for (const auto& l : lines()) n += l == line ? 1 : 0;
  return n;
}

}  // namespace bxtest
