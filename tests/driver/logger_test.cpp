// The driver log: line format, the diagnostics ring, quiet entries, the daily
// file, and the cap on waiting entries.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "bx_diag_keys.h"
#include "bxcore/bxcore.h"
#include "driver/driver_fixture.h"
#include "link/log_sink.h"
#include "link/logger.h"
#include "support/returns_within.h"

namespace drivertest {
namespace {

using bxtarvik::LogEntry;
using bxtarvik::Logger;

// "[HH:MM:SS:mmm]"
bool isTimeStamp(const std::string& t) {
  const std::string shape = "[99:99:99:999]";
  if (t.size() != shape.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
  }
  return true;
}

TEST(DriverLog, LineFormat) {
  struct Case {
    int level;
    int code;
    std::string source;
    std::string header;  // after the time
  };
  const Case cases[] = {
      {2, 21004, "Tarvik", " [Tarvik] ERROR (21004): "},
      {1, 22009, "Mill", " [Mill] WARN (22009): "},
      {0, 0, "Tarvik", " [Tarvik] INFO: "},
      {7, 5, "Tarvik", " [Tarvik] INFO (5): "},
  };
  for (const Case& c : cases) {
    LogEntry e;
    e.level = c.level;
    e.code = c.code;
    e.source = c.source;
    e.text = "message text";
    const std::string line = bxtarvik::formatLogLine(e);
    EXPECT_TRUE(isTimeStamp(line.substr(0, 14))) << line;
    EXPECT_EQ(line.substr(14), c.header + "message text");
  }
  // A very long source cuts the header at 95 characters; the text follows whole.
  LogEntry e;
  e.level = 2;
  e.code = 1;
  e.source = std::string(200, 's');
  e.text = std::string(300, 'm');
  const std::string line = bxtarvik::formatLogLine(e);
  EXPECT_EQ(line.size(), 95u + 300u);
  EXPECT_EQ(line.substr(95), std::string(300, 'm'));
}

TEST(DriverLog, DailyFileAndPath) {
  EXPECT_EQ(bxtarvik::dailyLogPath(""), "");
  const std::string daily = bxtarvik::dailyLogPath("/a/logs");
  ASSERT_EQ(daily.size(), std::string("/a/logs/machine-2026-11-05.txt").size()) << daily;
  EXPECT_EQ(daily.substr(0, 16), "/a/logs/machine-");
  EXPECT_EQ(daily.substr(26), ".txt");
  EXPECT_EQ(daily[20], '-');
  EXPECT_EQ(daily[23], '-');
  EXPECT_EQ(bxtarvik::logFolderForProfile(""), "");
  EXPECT_EQ(bxtarvik::logFolderForProfile("machine.json"), "./logs");
  EXPECT_EQ(bxtarvik::logFolderForProfile("C:\\cnc\\machine.json"), "C:\\cnc/logs");
  EXPECT_EQ(bxtarvik::logFolderForProfile("/srv/cnc/machine.json"), "/srv/cnc/logs");
}

class DriverLogRing : public ::testing::Test {
 protected:
  void SetUp() override {
    BxTPConfig config;
    tp_ = bxAPI_tp_create(config);
    ASSERT_NE(tp_, nullptr);
    io_ = bxAPI_tp_io(tp_);
  }
  void TearDown() override { bxAPI_tp_destroy(tp_); }
  double diag(const std::string& key) { return bxAPI_io_diag_get(io_, key.c_str()); }
  std::string text(const std::string& key) {
    char buffer[256] = {};
    bxAPI_io_diag_get_text(io_, key.c_str(), buffer, sizeof buffer);
    return buffer;
  }

  bxtest::TempDir dir_;
  BxTP* tp_ = nullptr;
  BxIO* io_ = nullptr;
};

TEST_F(DriverLogRing, SixtyFiveEntriesWrapTheRingAndQuietOnesStayOut) {
  const std::string folder = (dir_.path() / "logs").string();
  std::filesystem::create_directories(folder);
  {
    Logger log("Tarvik");
    log.setSink(bxtarvik::makeLogSink(tp_, folder));
    for (int i = 1; i <= 65; ++i) log.log(i % 3, 20000 + i, "entry " + std::to_string(i), i == 65);
    log.log(0, 0, "after the quiet one");
    log.flush();
    EXPECT_EQ(diag(bxdiag::kLogHead), 66);  // 65 was quiet: 66 published after 64
    EXPECT_EQ(diag("log.1.seq"), 1);        // slot 1 keeps entry 1: entry 65 was quiet
    EXPECT_EQ(diag("log.2.seq"), 66);
    EXPECT_EQ(text("log.2.message"), "after the quiet one");
    EXPECT_EQ(diag("log.0.seq"), 64);
    EXPECT_EQ(diag("log.0.level"), 1);
    EXPECT_EQ(diag("log.0.code"), 20064);
    EXPECT_EQ(text("log.0.message"), "entry 64");
    EXPECT_EQ(diag(bxdiag::kLogSeq), 66);
    EXPECT_EQ(text(bxdiag::kLogMessage), "after the quiet one");
    log.log(2, 21001, "wraps");
    log.flush();
    EXPECT_EQ(diag("log.3.seq"), 67);
    EXPECT_EQ(diag(bxdiag::kLogCode), 21001);
    EXPECT_EQ(diag(bxdiag::kLogLevel), 2);
  }
  const std::string file = bxtest::read_file(bxtarvik::dailyLogPath(folder));
  EXPECT_NE(file.find("] [Tarvik] ERROR (20065): entry 65\r\n"),
            std::string::npos);  // quiet: still in the file
  EXPECT_NE(file.find("] [Tarvik] INFO: after the quiet one\r\n"), std::string::npos);
  int lines = 0;
  for (size_t at = file.find("\r\n"); at != std::string::npos; at = file.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, 67);
  EXPECT_EQ(file.find("\n\n"), std::string::npos);
}

// The daily file is written only when it is a regular file. A pipe at its
// path held the log writer in its open: no message reached the ring, and a
// flush (the controller's stop waits in one) never ended.
TEST_F(DriverLogRing, ADailyFileThatIsNoRegularFileHoldsNothingUp) {
  namespace fs = std::filesystem;
  for (const char* what : {"pipe", "device", "folder"}) {
    SCOPED_TRACE(what);
    const fs::path folder = dir_.path() / what;
    fs::create_directories(folder);
    const fs::path daily = bxtarvik::dailyLogPath(folder.string());
    ASSERT_TRUE(bxtest::make_refused_file(what, daily));
    // Frees a writer waiting in the pipe's open; held until the log is gone,
    // so what it writes has a reader.
    bxtest::FifoReader reader;
    Logger log("Tarvik");
    log.setSink(bxtarvik::makeLogSink(tp_, folder.string()));
    log.log(1, 21000, std::string("through the ") + what);
    EXPECT_TRUE(bxtest::returns_within(
        10, [&] { log.flush(); }, [&] { reader.open(daily); }));
    EXPECT_EQ(text(bxdiag::kLogMessage), std::string("through the ") + what);
    EXPECT_EQ(diag(bxdiag::kLogCode), 21000);
  }
}

TEST(DriverLog, WaitingEntriesAreCappedAndTheLossIsReported) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::vector<LogEntry> seen;
  Logger log("Tarvik");
  log.setSink([&](const LogEntry& e) {
    std::unique_lock<std::mutex> lock(mutex);
    seen.push_back(e);
    cv.wait(lock, [&] { return release; });  // holds the worker on its first entry
  });
  log.log(0, 0, "first");
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !seen.empty();
  }));
  testing::internal::CaptureStderr();
  for (size_t i = 0; i < Logger::kMaxPending + 5; ++i) log.log(0, 0, "filler");
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  log.flush();
  testing::internal::GetCapturedStderr();
  std::lock_guard<std::mutex> lock(mutex);
  // The entry being written counts as waiting: the cap holds for the sum.
  ASSERT_GE(seen.size(), 2u);
  const size_t accepted = seen.size() - 2;
  EXPECT_EQ(1 + accepted, Logger::kMaxPending);
  const LogEntry& warning = seen.back();  // queued once the worker made room
  EXPECT_EQ(warning.level, 1);
  EXPECT_EQ(warning.code, bxtarvik::kLogDroppedCode);
  EXPECT_EQ(warning.text, std::to_string(Logger::kMaxPending + 5 - accepted) +
                              " log entries dropped — the log could not keep up");
  // Sequence numbers stay dense over what was written.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].sequence, seen[i - 1].sequence + 1);
}

TEST(DriverLog, DestructionWritesEverythingQueued) {
  std::vector<int64_t> seen;
  std::mutex mutex;
  {
    Logger log("Tarvik");
    log.setSink([&](const LogEntry& e) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(e.sequence);
    });
    testing::internal::CaptureStderr();
    for (int i = 0; i < 500; ++i) log.log(0, 0, "line");
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen.size(), 500u);
}

}  // namespace
}  // namespace drivertest
