/*
 * Queues log entries from any thread and lets one worker print them and pass them to the sink.
 * Callers and worker share the queue and two running counts under one mutex, and the worker lets
 * go of it while writing. The difference of the counts limits the queue and tells flush when
 * everything is out.
 */
#include "link/logger.h"

#include <atomic>
#include <cstdio>

#include "bxcore/planner_api.h"
#include "platform/local_time.h"

namespace bxtarvik {

Logger::Logger(std::string source) : source_(std::move(source)) {
  worker_ = std::thread([this] { run(); });
}

Logger::~Logger() {
  {
    // Set under the mutex, so the worker cannot miss it between testing stop_ and starting to
    // wait.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void Logger::log(int level, int code, std::string message, bool quiet) {
  LogEntry entry;
  entry.level = level;
  entry.code = code;
  entry.source = source_;
  entry.text = std::move(message);
  entry.quiet = quiet;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The difference also counts the batch being written, not just pending_. A dropped entry takes
    // no sequence number.
    if (queuedCount_ - writtenCount_ >= kMaxPending) {
      ++dropped_;
      return;
    }
    entry.sequence = ++sequence_;
    pending_.push_back(std::move(entry));
    ++queuedCount_;
    wake = workerWaiting_;
  }
  // A busy worker finds the entry on its next pass without a wake-up call.
  if (wake) wake_.notify_one();
}

void Logger::setSink(Sink sink) {
  // Declared outside the lock's block so that the replaced sink is destroyed after the mutex is
  // released.
  Sink old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(sink_);
    sink_ = std::move(sink);
  }
}

void Logger::flush() {
  // Must not be called from a sink: the worker raises the written count only after the whole
  // batch, so it would wait for itself.
  std::unique_lock<std::mutex> lock(mutex_);
  // Until the queue is drained, the worker's own loss warning included.
  written_.wait(lock, [&] { return writtenCount_ >= queuedCount_ || !worker_.joinable(); });
}

void Logger::run() {
  bx_set_thread_priority(-1);
  std::deque<LogEntry> batch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (pending_.empty()) {
      // Tested only with an empty queue, so entries queued before the stop are still written.
      if (stop_) break;
      workerWaiting_ = true;
      wake_.wait(lock);
      workerWaiting_ = false;
      continue;
    }
    // Everything waiting is taken at once, so loggers rarely meet the worker
    // on the mutex.
    batch.swap(pending_);
    Sink sink = sink_;
    lock.unlock();
    for (const LogEntry& entry : batch) {
      const std::string line = formatLogLine(entry) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      if (sink) sink(entry);
    }
    const size_t written = batch.size();
    batch.clear();
    // Drops the worker's copy before the batch counts as written, so once flush returns a replaced
    // sink is no longer held here.
    sink = nullptr;
    lock.lock();
    writtenCount_ += written;
    if (dropped_ > 0) {
      // The batch just written made room: say how many were lost.
      LogEntry warning;
      warning.level = kLogWarn;
      warning.code = kLogDroppedCode;
      warning.source = source_;
      warning.text = std::to_string(dropped_) + " log entries dropped — the log could not keep up";
      // The warning skips the limit check and raises queuedCount_ before the waiters are notified,
      // so a flush waits for it too.
      warning.sequence = ++sequence_;
      dropped_ = 0;
      pending_.push_back(std::move(warning));
      ++queuedCount_;
    }
    written_.notify_all();
  }
}

std::string formatLogLine(const LogEntry& entry) {
  const char* level = entry.level == kLogError ? "ERROR" : entry.level == kLogWarn ? "WARN" : "INFO";
  const std::string time = logTimeText();
  char header[96];
  if (entry.code != 0) {
    std::snprintf(header, sizeof header, "[%s] [%s] %s (%d): ", time.c_str(), entry.source.c_str(), level,
                  entry.code);
  } else {
    std::snprintf(header, sizeof header, "[%s] [%s] %s: ", time.c_str(), entry.source.c_str(), level);
  }
  return header + entry.text;
}

std::string logTimeText() {
  const bx::platform::LocalTime t = bx::platform::local_time_now();
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d:%03d", t.hour, t.minute, t.second, t.millisecond);
  return text;
}

std::string dailyLogPath(const std::string& logFolder) {
  if (logFolder.empty()) return {};
  const bx::platform::LocalTime t = bx::platform::local_time_now();
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", t.year, t.month, t.day);
  return logFolder + "/machine-" + date + ".txt";
}

void attachDebugConsole() {
  static std::atomic<bool> attached{false};
  // exchange returns the earlier value, so just one of several simultaneous callers goes on.
  if (attached.exchange(true)) return;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::printf("[BxTarvik] debug console attached\n");
}

std::string logFolderForProfile(const std::string& profilePath) {
  if (profilePath.empty()) return {};
  const size_t slash = profilePath.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? "." : profilePath.substr(0, slash);
  return folder + "/logs";
}

}  // namespace bxtarvik
