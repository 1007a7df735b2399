#pragma once
// The driver's log: every part of a controller reports through one Logger. A
// call only numbers and queues the entry; a below-normal-priority worker
// writes each line to standard error and hands the entry to the controller's
// sink (daily file and diagnostics ring, log_sink.h). At most kMaxPending
// entries wait: later ones are dropped and counted, and a warning saying how
// many follows once there is room again.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace bxtarvik {

enum LogLevel { kLogInfo = 0, kLogWarn = 1, kLogError = 2 };

// Code of the warning that follows dropped entries.
constexpr int kLogDroppedCode = 21030;

struct LogEntry {
  int level = kLogInfo;  // any value but 1 and 2 prints as INFO
  int code = 0;          // 0: none
  std::string source;
  std::string text;
  int64_t sequence = 0;  // 1 for the first entry of a logger
  bool quiet = false;    // not published to the diagnostics ring
};

class Logger {
 public:
  using Sink = std::function<void(const LogEntry&)>;
  static constexpr size_t kMaxPending = 10000;

  explicit Logger(std::string source);
  // Writes every queued entry (sink included), then joins the worker.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Any thread; never waits for output.
  void log(int level, int code, std::string message, bool quiet = false);
  // Replaces the sink; a sink call already running finishes on its own copy.
  void setSink(Sink sink);
  // Blocks until every queued entry has been written (for the stop, which
  // leaves nothing unwritten, and for tests).
  void flush();

  const std::string& source() const { return source_; }

 private:
  void run();

  const std::string source_;
  // mutex_ guards everything below it up to the worker.
  std::mutex mutex_;
  std::condition_variable wake_;     // the worker waits for entries or stop
  std::condition_variable written_;  // flush waits for the written count
  int64_t sequence_ = 0;
  std::deque<LogEntry> pending_;
  uint64_t dropped_ = 0;
  bool workerWaiting_ = false;
  uint64_t queuedCount_ = 0;   // entries ever queued
  uint64_t writtenCount_ = 0;  // entries ever written; the difference is what waits
  Sink sink_;
  bool stop_ = false;
  std::thread worker_;
};

// "[time] [source] LEVEL (code): text", the header cut to 95 characters.
std::string formatLogLine(const LogEntry& entry);
// Local wall-clock time "HH:MM:SS:mmm".
std::string logTimeText();
// folder + "/machine-YYYY-MM-DD.txt" for today, "" for an empty folder.
std::string dailyLogPath(const std::string& logFolder);
// The folder of the profile's daily log files: the profile's folder + "/logs"
// ("./logs" for a bare file name); "" without a profile path.
std::string logFolderForProfile(const std::string& profilePath);
// Once per process: standard output and error unbuffered, a banner printed.
void attachDebugConsole();

}  // namespace bxtarvik
