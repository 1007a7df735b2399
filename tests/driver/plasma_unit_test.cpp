// The serial plasma unit through THC's process handler and tick, against a
// unit on a pseudo-terminal (tests/support/pty_plasma_unit), and its timing
// rules on a clock the test moves against a unit scripted in process: ranges, settings
// written in order and released, faults, arc time, a line that misbehaves,
// refused and unconfirmed writes, values no unit word can hold, the Amperage
// register followed, and the release at stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bxcore/bxcore.h"
#include "process/modbus_ascii.h"
#include "process/plasma_unit.h"
#include "process/thc_control.h"
#include "support/manual_clock.h"
#include "support/pty_plasma_unit.h"
#include "support/thc_ports_double.h"

namespace {

using namespace bxtarvik;
using Writes = std::vector<std::pair<int, int>>;

class UnitOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    unit_ = std::make_unique<bxtest::PtyPlasmaUnit>();
    ASSERT_TRUE(unit_->ok());
  }
  void startDriver() {
    framesAtStart_ = unit_->frames().size();
    BxTPConfig tpConfig;
    tp_ = bxAPI_tp_create(tpConfig);
    ports_ = std::make_unique<bxtest::ThcPortsDouble>();
    ports_->settings.plasmaConsoleEnabled = true;
    ports_->settings.plasmaConsolePort = unit_->path();
    ports_->plannerHandle = tp_;
    ports_->ioHandle = bxAPI_tp_io(tp_);
    // The unit on the pseudo-terminal answers in real time.
    thc_ = std::make_unique<ThcControl>(*ports_, bx::platform::systemClock());
    thc_->registerIo(bxAPI_tp_io(tp_));
    thc_->startPlasmaUnit();
  }
  void TearDown() override {
    thc_.reset();
    ports_.reset();
    if (tp_ != nullptr) bxAPI_tp_destroy(tp_);
    tp_ = nullptr;
    unit_.reset();
  }

  ThcControl& thc() { return *thc_; }
  double reg(const std::string& path) {
    return bxAPI_io_read(bxAPI_io_find_point_path(bxAPI_tp_io(tp_), path.c_str(), nullptr));
  }
  void plasmaLine(const char* amps, const char* bar, bool on) {
    bx_tp_as_sink(tp_)->process_params("PLASMA", "AMPS", amps);
    bx_tp_as_sink(tp_)->process_params("PLASMA", "PRESSURE", bar);
    thc().onProcessLine(2, on);
  }
  int logCount(int code, const std::string& text) {
    int n = 0;
    for (const bxtest::RecordedLine& e : ports_->lines) n += e.code == code && e.text == text;
    return n;
  }
  // Ticks the THC member every 5 ms until cond holds (generous: sanitizers).
  bool serviceUntil(const std::function<bool()>& cond, double seconds = 10) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      thc().tick(stream_);
      if (cond()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // A connected unit holding 30 A, automatic gas; *writes = the unit's writes so far.
  void startWithASetting(size_t* writes) {
    startDriver();
    ASSERT_TRUE(connected());
    plasmaLine("30", "0", true);
    ASSERT_TRUE(logged(0, "Plasma unit set to 30.0 A, automatic gas."));
    *writes = unit_->writes().size();
  }
  bool logged(int code, const std::string& text, double seconds = 10) {
    return serviceUntil([&] { return logCount(code, text) > 0; }, seconds);
  }
  // The unit's ranges as read at the connection. A busy machine can hold up
  // the unit's thread past the driver's 300 ms wait, and then its late answer
  // is taken for the next range's (a real line does the same); such a
  // connection is made again, and any other wrong range fails.
  bool connected() {
    const std::string expected = "Plasma unit connected: 20 to 40 A, 60 to 120 PSI.";
    for (int attempt = 0;; ++attempt) {
      std::string text;
      serviceUntil([&] { return connectionLine(text); });
      if (text == expected) return true;
      if (attempt == 2 || !unitWasHeldUp()) {
        ADD_FAILURE() << "connection line: '" << text << "'\n" << connectionTrace();
        return false;
      }
      restartDriver();
    }
  }
  void stopDriver() {
    thc_.reset();
    ports_.reset();
    bxAPI_tp_destroy(tp_);
    tp_ = nullptr;
    unit_->restoreLine();
  }
  void restartDriver() {
    stopDriver();
    startDriver();
  }
  // What the unit saw and the driver said since this driver started: a
  // connection that fails on a busy machine is told apart by it.
  std::string connectionTrace() const {
    std::ostringstream out;
    out << "unit frames since the driver started:\n";
    const auto frames = unit_->frames();
    for (size_t i = framesAtStart_; i < frames.size(); ++i)
      out << "  " << frames[i].ms << " ms " << (frames[i].fromHost ? "host: " : "unit: ") << frames[i].text
          << (frames[i].text.empty() || frames[i].text.back() != '\n' ? "\n" : "");
    out << "driver lines:\n";
    for (const bxtest::RecordedLine& e : ports_->lines) out << "  (" << e.code << ") " << e.text << "\n";
    return out.str();
  }
  bool connectionLine(std::string& text) {
    for (const bxtest::RecordedLine& e : ports_->lines)
      if (e.code == 0 && e.text.rfind("Plasma unit connected:", 0) == 0) {
        text = e.text;
        return true;
      }
    return false;
  }
  // A pause of 250 ms or more inside the connection's burst of requests and
  // answers: the unit reads a request when its thread runs, so a thread held
  // up shows as a late request, and the driver's wait may have passed. A range
  // that is wrong every time still fails after the third connection.
  // A connection's first frames are the fault read and the four range reads.
  bool unitWasHeldUp() const {
    constexpr size_t kConnectionFrames = 10;
    const auto frames = unit_->frames();
    const size_t end = std::min(frames.size(), framesAtStart_ + kConnectionFrames);
    for (size_t i = framesAtStart_ + 1; i < end; ++i)
      if (frames[i].ms - frames[i - 1].ms >= 250) return true;
    return false;
  }
  // The unit's requests from its from-th frame on that got no answer within
  // 250 ms (the driver waits 300 ms for one).
  int requestsNotAnsweredInTime(size_t from) const {
    const auto frames = unit_->frames();
    int late = 0;
    for (size_t i = from; i < frames.size(); ++i) {
      if (!frames[i].fromHost) continue;
      const bool answered = i + 1 < frames.size() && !frames[i + 1].fromHost;
      late += !answered || frames[i + 1].ms - frames[i].ms >= 250;
    }
    return late;
  }
  Writes writesSince(size_t from) const { return unit_->writesSince(from); }
  // The frame of the last fault read the unit saw: a poll begins with it.
  size_t lastFaultRead() const {
    const auto frames = unit_->frames();
    size_t at = frames.size();
    for (size_t i = 0; i < frames.size(); ++i)
      if (frames[i].fromHost && frames[i].text.rfind(":01042098", 0) == 0) at = i;
    return at;
  }

  std::unique_ptr<bxtest::PtyPlasmaUnit> unit_;
  BxTP* tp_ = nullptr;
  std::unique_ptr<bxtest::ThcPortsDouble> ports_;
  std::unique_ptr<ThcControl> thc_;
  bxtest::ThcStreamDouble stream_;
  size_t framesAtStart_ = 0;  // the unit's frames before the driver started
};

TEST_F(UnitOnPty, ProcessLinesSetTheUnitWithinItsRangesAndReleaseIt) {
  startDriver();
  ASSERT_TRUE(connected());
  EXPECT_EQ(reg("Plasma/UnitOnline"), 1.0);
  plasmaLine("45", "5.5", true);
  ASSERT_TRUE(
      logged(26010,
             "Plasma unit: the program asks for 45.0 A, and this unit allows 20 to 40 A. The setting was "
             "not changed."));
  thc().onProcessLine(2, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_TRUE(unit_->writes().empty()) << "a refused setting reached the unit";

  plasmaLine("30", "5.5", true);
  ASSERT_TRUE(logged(0, "Plasma unit set to 30.0 A, 80 PSI."));
  EXPECT_EQ(writesSince(0), (Writes{{8340, 1920}, {8339, 1}, {8342, 10211}}));
  ASSERT_TRUE(serviceUntil([&] { return reg("Plasma/UnitRemote") == 1; }));
  EXPECT_EQ(reg("Plasma/UnitAmps"), 30.0);
  EXPECT_NEAR(reg("Plasma/UnitPressure"), 5.5 * 14.5038, 1e-9);

  const size_t applied = unit_->writes().size();
  thc().onProcessLine(2, false);
  ASSERT_TRUE(serviceUntil([&] { return reg("Plasma/UnitRemote") == 0; }));
  EXPECT_EQ(writesSince(applied), (Writes{{8340, 0}, {8339, 0}, {8342, 0}}));
}

// The test's own restart (after a connection a busy machine spoiled) must
// find the line as a second opener of a real port does.
TEST_F(UnitOnPty, ADriverStartedAgainOnTheSameLineConnects) {
  startDriver();
  ASSERT_TRUE(connected());
  restartDriver();
  EXPECT_TRUE(connected());
}

TEST_F(UnitOnPty, FaultsAndArcTimeAreReported) {
  unit_->setArcSeconds(65536 + 3600);
  unit_->setFault(111);
  startDriver();
  ASSERT_TRUE(logged(26010, "Plasma unit fault 0-11-1: Current setting is out of range."));
  EXPECT_TRUE(serviceUntil([&] { return std::fabs(reg("Plasma/UnitArcHours") - 19.2044) < 1e-4; }));
  EXPECT_EQ(reg("Plasma/UnitFault"), 111.0);
  unit_->setFault(123);
  ASSERT_TRUE(logged(26010, "Plasma unit fault 0-12-3."));
  unit_->setFault(0);
  ASSERT_TRUE(logged(0, "Plasma unit fault cleared."));
  EXPECT_EQ(formatPlasmaFaultCode(2205), "2-20-5");
  EXPECT_EQ(plasmaFaultText(990), "System hardware fault, service required");
  EXPECT_EQ(plasmaFaultText(991), "");
}

struct KnobCase {
  const char* name;
  std::function<void(bxtest::PlasmaUnitKnobs&)> change;
  bool answers;
};

TEST_F(UnitOnPty, GarbledLinesCountAsNoAnswerAndHarmlessVariationsWork) {
  const std::string noAnswer =
      "Plasma unit does not answer. Check that it is switched on, the serial cable and the COM port.";
  const std::vector<KnobCase> cases = {
      {"silent", [](auto& k) { k.silent = true; }, false},
      {"wrong address", [](auto& k) { k.wrongAddress = true; }, false},
      {"bad LRC", [](auto& k) { k.badLrc = true; }, false},
      {"garbage before the colon", [](auto& k) { k.garbageFirst = true; }, false},
      {"lower case", [](auto& k) { k.lowerCase = true; }, true},
      {"CR CR LF", [](auto& k) { k.ending = "\r\r\n"; }, true},
      {"LF alone", [](auto& k) { k.ending = "\n"; }, true},
      {"one byte per ms", [](auto& k) { k.bytePerMs = true; }, true},
  };
  for (const KnobCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    unit_->knobs(c.change);
    startDriver();
    if (!c.answers) {
      ASSERT_TRUE(logged(26010, noAnswer, 15));
      EXPECT_EQ(reg("Plasma/UnitOnline"), 0.0);
      EXPECT_EQ(logCount(26010, noAnswer), 1);
      continue;
    }
    ASSERT_TRUE(connected());
    plasmaLine("30", "0", true);
    // The lower-case echo confirms the write too: compared as bytes.
    ASSERT_TRUE(logged(0, "Plasma unit set to 30.0 A, automatic gas."));
    EXPECT_EQ(writesSince(0), (Writes{{8340, 1920}, {8339, 1}, {8342, 0}}));
  }
}

// The line on a clock the test keeps: each reply counts as reaching the host
// lateMs after its request, and is taken only where the host waited that
// long. On a real line a busy machine decides whether a reply 350 ms late
// lands inside a 300 ms wait (the waiting thread wakes late and finds it) or
// past the next request; here the unit answers at once and its answer is
// always read off the line, so it never passes for a later request's.
class LateLine final : public ISerialLink {
 public:
  LateLine(std::unique_ptr<ISerialLink> line, int lateMs) : line_(std::move(line)), lateMs_(lateMs) {}
  bool open(std::string& error) override { return line_->open(error); }
  void close() override { line_->close(); }
  bool isOpen() const override { return line_->isOpen(); }
  bool write(const std::string& frame) override { return line_->write(frame); }
  bool readLine(std::string& line, int timeoutMs) override {
    std::string reply;
    if (!line_->readLine(reply, 10000)) return false;
    if (lateMs_ > timeoutMs) return false;
    line = reply;
    return true;
  }

 private:
  std::unique_ptr<ISerialLink> line_;
  const int lateMs_;
};

TEST(PlasmaUnitWait, AReplyLaterThanTheWaitCountsAsNoAnswer) {
  const std::string noAnswer =
      "Plasma unit does not answer. Check that it is switched on, the serial cable and the COM port.";
  const std::string connected = "Plasma unit connected: 20 to 40 A, 60 to 120 PSI.";
  struct Case {
    int lateMs;
    bool answers;
  };
  for (const Case c : {Case{301, false}, Case{300, true}}) {
    SCOPED_TRACE(std::to_string(c.lateMs) + " ms late");
    bxtest::PtyPlasmaUnit far;
    ASSERT_TRUE(far.ok());
    PlasmaUnit unit(std::make_unique<LateLine>(
                        makeSerialLink(far.path(), far.path(), bx::platform::systemClock()), c.lateMs),
                    1, bx::platform::systemClock());
    unit.startThread();
    std::vector<PlasmaUnitMessage> seen;
    auto count = [&](const std::string& text, bool error) {
      int n = 0;
      for (const PlasmaUnitMessage& m : seen) n += m.text == text && m.error == error;
      return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (count(c.answers ? connected : noAnswer, !c.answers) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      for (PlasmaUnitMessage& m : unit.takeMessages()) seen.push_back(std::move(m));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(count(c.answers ? connected : noAnswer, !c.answers), 1);
    EXPECT_EQ(unit.snapshot().online, c.answers);
    EXPECT_EQ(count(noAnswer, true), c.answers ? 0 : 1);
  }
}

// The pty line with a switch the test holds: while cut, the unit still sees and
// answers every request, and a read takes that answer and drops it, as if it
// were lost on the way. Left unread, it would be taken for the answer to a
// later request, and the stop's own writes would be confirmed by stale echoes
// and never waited for. A read waits as long as a busy machine needs, so a
// unit thread held up never passes for a lost answer.
class CuttableLine final : public ISerialLink {
 public:
  explicit CuttableLine(std::unique_ptr<ISerialLink> line) : line_(std::move(line)) {}
  bool open(std::string& error) override { return line_->open(error); }
  void close() override { line_->close(); }
  bool isOpen() const override { return line_->isOpen(); }
  bool write(const std::string& frame) override { return line_->write(frame); }
  bool readLine(std::string& line, int) override {
    std::string reply;
    if (!line_->readLine(reply, 10000) || cut) return false;
    line = reply;
    return true;
  }

  bool cut = false;  // the test steps the polls on its own thread

 private:
  std::unique_ptr<ISerialLink> line_;
};

// However many polls the unit missed before the stop (five take it offline),
// the stop's own poll releases the setting while the line is open. The polls
// are stepped by the test: no poll thread runs.
TEST(PlasmaUnitStop, AUnitThatMissedPollsIsReleasedAtTheStop) {
  for (const int missed : {1, 2, 5}) {
    SCOPED_TRACE(std::to_string(missed) + " missed");
    bxtest::PtyPlasmaUnit pty;
    ASSERT_TRUE(pty.ok());
    bxtest::ManualClock clock;
    auto owned =
        std::make_unique<CuttableLine>(makeSerialLink(pty.path(), pty.path(), bx::platform::systemClock()));
    CuttableLine* line = owned.get();
    auto unit = std::make_unique<PlasmaUnit>(std::move(owned), 1, clock);
    unit->setProcess(30, 0, 1);
    unit->pollOnce();
    ASSERT_TRUE(unit->snapshot().remote);
    ASSERT_EQ(pty.writesSince(0), (Writes{{8340, 1920}, {8339, 1}, {8342, 0}}));
    const size_t before = pty.writes().size();
    line->cut = true;
    for (int i = 0; i < missed; ++i) unit->pollOnce();
    EXPECT_EQ(unit->snapshot().online, missed < 5);
    line->cut = false;
    unit.reset();
    EXPECT_EQ(pty.writesSince(before), (Writes{{8340, 0}, {8339, 0}, {8342, 0}}));
  }
}

// A unit in process on a clock the test moves: each answer takes delayMs of
// that clock (a wait that ends first moves the clock by the wait instead), and
// every request is recorded with the clock time it was written at.
class ClockedUnitLink final : public ISerialLink {
 public:
  struct Request {
    int64_t atNs;
    int reg;
  };
  ClockedUnitLink(bxtest::ManualClock& clock, bool moveClock) : clock_(clock), moveClock_(moveClock) {}
  bool open(std::string& error) override {
    if (!opens) error = "it was not found";
    open_ = opens;
    return open_;
  }
  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }
  bool write(const std::string& frame) override {
    ModbusAsciiReply request;
    if (!parseModbusAsciiReply(frame, request) || request.data.size() < 4) return false;
    const int reg = request.data[0] << 8 | request.data[1];
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({clock_.nowNs(), reg});
    }
    std::vector<uint8_t> bytes = {1, static_cast<uint8_t>(request.function)};
    if (request.function == 6) {
      bytes.insert(bytes.end(), request.data.begin(), request.data.begin() + 4);
    } else {
      const int count = request.data[3];
      bytes.push_back(static_cast<uint8_t>(count * 2));
      for (int i = 0; i < count; ++i) {
        const uint16_t word = wordOf(reg + i);
        bytes.push_back(static_cast<uint8_t>(word >> 8));
        bytes.push_back(static_cast<uint8_t>(word));
      }
    }
    reply_ = modbusAsciiFrame(bytes);
    return true;
  }
  bool readLine(std::string& line, int timeoutMs) override {
    const bool answers = !reply_.empty() && delayMs <= timeoutMs;
    if (moveClock_) clock_.advanceMs(answers ? delayMs : timeoutMs);
    if (!answers) return false;
    line = reply_;
    reply_.clear();
    return true;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  int delayMs = 0;
  bool opens = true;

 private:
  static uint16_t wordOf(int reg) {
    switch (reg) {
      case 8345:
        return 20 * 64;
      case 8346:
        return 40 * 64;
      case 8348:
        return 60 * 128;
      case 8349:
        return 120 * 128;
      default:
        return 0;
    }
  }
  bxtest::ManualClock& clock_;
  const bool moveClock_;
  bool open_ = false;
  std::string reply_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;  // guarded by mutex_
};

bool unitSaid(const std::vector<PlasmaUnitMessage>& messages, const std::string& text) {
  for (const PlasmaUnitMessage& m : messages)
    if (m.text == text) return true;
  return false;
}

TEST(PlasmaUnitClock, AnAnswerCountsUpTo300MsAfterItsRequest) {
  struct Case {
    int delayMs;
    bool answers;
  };
  for (const Case c : {Case{300, true}, Case{301, false}}) {
    SCOPED_TRACE(std::to_string(c.delayMs) + " ms");
    bxtest::ManualClock clock;
    auto owned = std::make_unique<ClockedUnitLink>(clock, true);
    owned->delayMs = c.delayMs;
    PlasmaUnit unit(std::move(owned), 1, clock);
    std::vector<PlasmaUnitMessage> seen;
    for (int poll = 0; poll < 5; ++poll) {
      clock.setNs(unit.pollOnce());
      for (PlasmaUnitMessage& m : unit.takeMessages()) seen.push_back(std::move(m));
    }
    EXPECT_EQ(unit.snapshot().online, c.answers);
    EXPECT_EQ(unitSaid(seen, "Plasma unit connected: 20 to 40 A, 60 to 120 PSI."), c.answers);
    EXPECT_EQ(unitSaid(seen,
                       "Plasma unit does not answer. Check that it is switched on, the serial cable "
                       "and the COM port."),
              !c.answers)
        << "five polls without an answer";
  }
}

TEST(PlasmaUnitClock, PollsAreDue500MsAfterTheirEndOnAnOpenLineAnd2sOtherwise) {
  struct Case {
    const char* name;
    bool opens;
    int delayMs;
    int64_t periodMs;
  };
  for (const Case c : {Case{"answering at once", true, 0, 500}, Case{"slow answers", true, 250, 500},
                       Case{"silent", true, 1000, 500}, Case{"the port does not open", false, 0, 2000}}) {
    SCOPED_TRACE(c.name);
    bxtest::ManualClock clock;
    auto owned = std::make_unique<ClockedUnitLink>(clock, true);
    owned->opens = c.opens;
    owned->delayMs = c.delayMs;
    PlasmaUnit unit(std::move(owned), 1, clock);
    for (int poll = 0; poll < 3; ++poll) {
      const int64_t due = unit.pollOnce();
      EXPECT_EQ(due - clock.nowNs(), c.periodMs * 1'000'000) << "poll " << poll;
      clock.setNs(due);
    }
  }
}

// The poll thread waits on the clock: its second poll comes when the test
// has moved the clock 500 ms past the first, not before.
TEST(PlasmaUnitClock, ThePollThreadPollsAgainWhenTheClockReachesThePeriod) {
  bxtest::ManualClock clock(1'000'000'000, bxtest::ManualClock::Sleep::Block);
  auto owned = std::make_unique<ClockedUnitLink>(clock, false);
  ClockedUnitLink* link = owned.get();
  auto unit = std::make_unique<PlasmaUnit>(std::move(owned), 1, clock);
  auto faultReads = [&] {
    std::vector<int64_t> at;
    for (const auto& r : link->requests())
      if (r.reg == 8344) at.push_back(r.atNs);
    return at;
  };
  auto waitFor = [](const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
  };
  const int64_t start = clock.nowNs();
  unit->startThread();
  ASSERT_TRUE(waitFor([&] { return faultReads().size() == 1 && clock.sleepers() == 1; }));
  clock.advanceMs(499);
  ASSERT_TRUE(waitFor([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(faultReads().size(), 1u);
  clock.advanceMs(1);
  ASSERT_TRUE(waitFor([&] { return faultReads().size() == 2; }));
  EXPECT_EQ(faultReads()[1] - start, 500'000'000);
  unit.reset();  // the stop joins the thread
}

TEST_F(UnitOnPty, AUnitThatFallsSilentIsReportedOnce) {
  startDriver();
  ASSERT_TRUE(connected());
  unit_->knobs([](auto& k) { k.silent = true; });
  const std::string text =
      "Plasma unit stopped answering. Check that it is switched on, and the serial cable.";
  ASSERT_TRUE(logged(26010, text, 15));
  EXPECT_EQ(reg("Plasma/UnitOnline"), 0.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  serviceUntil([] { return false; }, 0);
  EXPECT_EQ(logCount(26010, text), 1);
}

TEST_F(UnitOnPty, UnconfirmedAndRefusedWritesAreTriedAgainAtTheNextPoll) {
  startDriver();
  ASSERT_TRUE(connected());
  unit_->knobs([](auto& k) { k.dropWriteReplies = true; });
  plasmaLine("30", "0", true);
  ASSERT_TRUE(serviceUntil([&] { return unit_->requestsOf(6) >= 6; }));
  EXPECT_EQ(logCount(0, "Plasma unit set to 30.0 A, automatic gas."), 0);
  EXPECT_EQ(reg("Plasma/UnitRemote"), 0.0);
  // Three tries, then the next poll starts over with the current.
  std::vector<std::string> sent;
  for (const auto& f : unit_->frames())
    if (f.fromHost && f.text.compare(0, 5, ":0106") == 0) sent.push_back(f.text);
  ASSERT_GE(sent.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(sent[i], ":010620940780BE\r\n") << i;

  unit_->knobs([](auto& k) { k.dropWriteReplies = false; });
  unit_->setRanges(20, 25, 60, 120);  // the unit now refuses 30 A
  ASSERT_TRUE(logged(26010, "Plasma unit refused the current setting."));
  ASSERT_TRUE(serviceUntil([&] { return logCount(26010, "Plasma unit refused the current setting.") >= 2; }));
}

TEST_F(UnitOnPty, ValuesNoUnitWordHoldsAreRefusedBeforeTheRangesAreKnown) {
  unit_->knobs([](auto& k) { k.silent = true; });
  startDriver();
  plasmaLine("1100", "0", true);
  ASSERT_TRUE(
      logged(26010,
             "Plasma unit: the program asks for 1100.0 A, and this unit allows 0 to 1023 A. The setting "
             "was not changed."));
  plasmaLine("30", "-2", true);
  ASSERT_TRUE(
      logged(26010,
             "Plasma unit: the program asks for -29 PSI, and this unit allows 0 to 511 PSI. The setting "
             "was not changed."));
  EXPECT_EQ(unit_->requestsOf(6), 0);
}

TEST_F(UnitOnPty, TheAmperageRegisterIsFollowedOnlyWithoutAPlasmaLine) {
  startDriver();
  ASSERT_TRUE(connected());
  void* amperage = bxAPI_io_find_point_path(bxAPI_tp_io(tp_), "core/PlasmaCutParam/Amperage", nullptr);
  ASSERT_NE(amperage, nullptr);
  bxAPI_io_write(amperage, 25);
  ASSERT_TRUE(logged(0, "Plasma unit set to 25.0 A, automatic gas."));
  plasmaLine("30", "0", true);
  ASSERT_TRUE(logged(0, "Plasma unit set to 30.0 A, automatic gas."));
  bxAPI_io_write(amperage, 35);
  serviceUntil([] { return false; }, 1.2);
  EXPECT_EQ(logCount(0, "Plasma unit set to 35.0 A, automatic gas."), 0);
  thc().onProcessLine(2, false);
  ASSERT_TRUE(logged(0, "Plasma unit set to 35.0 A, automatic gas."));
}

TEST_F(UnitOnPty, StoppingWithASettingAppliedReleasesItFirst) {
  size_t before = 0;
  ASSERT_NO_FATAL_FAILURE(startWithASetting(&before));
  thc().stopPlasmaUnit();
  EXPECT_EQ(writesSince(before), (Writes{{8340, 0}, {8339, 0}, {8342, 0}}));
}

// A missed poll before the stop does not keep the setting: the stop's own
// poll releases it. Only that poll's answers count, so a round in which a
// busy machine held the unit's thread up past the wait for one of them proves
// nothing and is run again (three rounds at most).
TEST_F(UnitOnPty, AUnitThatMissedOnePollIsStillReleasedAtTheStop) {
  for (int round = 1;; ++round) {
    size_t before = 0;
    ASSERT_NO_FATAL_FAILURE(startWithASetting(&before));
    unit_->knobs([](auto& k) { k.skipAnswers = 1; });
    bool skipped = false;
    ASSERT_TRUE(serviceUntil([&] {
      unit_->knobs([&](auto& k) { skipped = k.skipAnswers == 0; });
      return skipped;
    }));
    thc().stopPlasmaUnit();
    const Writes released = writesSince(before);
    if (released.empty() && round < 3 && requestsNotAnsweredInTime(lastFaultRead()) > 0) {
      stopDriver();
      continue;
    }
    EXPECT_EQ(released, (Writes{{8340, 0}, {8339, 0}, {8342, 0}})) << connectionTrace();
    break;
  }
}

}  // namespace
