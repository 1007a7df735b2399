#include "link/log_sink.h"

#include "bx_diag_keys.h"
#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "platform/regular_file.h"

namespace bxtarvik {

Logger::Sink makeLogSink(BxTP* planner, std::string logFolder) {
  return [planner, folder = std::move(logFolder)](const LogEntry& entry) {
    writeLogEntry(planner, folder, entry);
  };
}

void writeLogEntry(BxTP* planner, const std::string& logFolder, const LogEntry& entry) {
  const std::string path = dailyLogPath(logFolder);
  if (!path.empty()) {
    // Opened per line, so a new day starts a new file and readers never see
    // half a line; the file uses CRLF line ends. Only a regular file: a pipe
    // at the path would hold the log writer, and every flush behind it.
    bx::platform::RegularFileWriter file(path, bx::platform::WriteMode::kAppend);
    if (file.is_open()) file.write(formatLogLine(entry) + "\r\n");
  }
  if (planner == nullptr || entry.quiet) return;
  BxIO* io = bxAPI_tp_io(planner);
  if (io == nullptr) return;
  const std::string slot = "log." + std::to_string(entry.sequence % 64) + ".";
  const double sequence = static_cast<double>(entry.sequence);
  bxAPI_io_diag_set(io, (slot + "seq").c_str(), sequence);
  bxAPI_io_diag_set(io, (slot + "level").c_str(), entry.level);
  bxAPI_io_diag_set(io, (slot + "code").c_str(), entry.code);
  bxAPI_io_diag_set_text(io, (slot + "message").c_str(), entry.text.c_str());
  bxAPI_io_diag_set(io, bxdiag::kLogHead, sequence);
  bxAPI_io_diag_set(io, bxdiag::kLogSeq, sequence);
  bxAPI_io_diag_set(io, bxdiag::kLogLevel, entry.level);
  bxAPI_io_diag_set(io, bxdiag::kLogCode, entry.code);
  bxAPI_io_diag_set_text(io, bxdiag::kLogMessage, entry.text.c_str());
}

}  // namespace bxtarvik
