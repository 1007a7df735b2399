#pragma once
// The controller's log sink: each entry appended as one line to the day's
// file beside the profile, and published in the 64-slot "log." ring of the
// planner's diagnostics (quiet entries stay out of the ring).

#include <string>

#include "link/logger.h"

class BxTP;

namespace bxtarvik {

// A sink for Logger::setSink holding the planner (may be null) and the log
// folder (may be empty: no file).
Logger::Sink makeLogSink(BxTP* planner, std::string logFolder);

// What the sink does with one entry; runs on the log worker.
void writeLogEntry(BxTP* planner, const std::string& logFolder, const LogEntry& entry);

}  // namespace bxtarvik
