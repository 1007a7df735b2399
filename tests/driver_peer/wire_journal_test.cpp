// One fixed scenario through the driver against the simulated card, phase by
// phase: session and configuration download, arming, a program with a
// spindle and synchronized outputs, homing, a probe, a rigid tap, a cut with
// torch-height control, both scope streams, a ladder exchange, disarming, a
// firmware update (with the identification it begins with and the new
// session after it) and the driver's stop. Everything the card received is
// kept as a WireJournal and held against a committed fixture, so that a
// change of any byte the driver writes shows, wherever it was made.
//
// To record the fixture again (after a change of what the driver sends that
// is meant), run this test with BX_RECORD_WIRE_JOURNAL=1 set: it writes
// tests/fixtures/driver_peer/wire_journal.txt instead of comparing, and the
// difference shows in the review of the change.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bx_diag_keys.h"
#include "driver/driver_fixture.h"
#include "driver_peer/card_machine.h"
#include "driver_peer/wire_journal.h"
#include "ladder_area.h"
#include "link/firmware_keys.h"
#include "sim_card.h"
#include "support/firmware_image_writer.h"
#include "support/temp_dir.h"
#include "wire.h"

namespace drivertest {
namespace {

using bx::simcard::CardCore;
namespace msg = bx::simcard::msg;

constexpr const char* kFixture = "driver_peer/wire_journal.txt";
constexpr const char* kRecordVariable = "BX_RECORD_WIRE_JOURNAL";
constexpr uint32_t kProgrammingKey = 0x1234ABCD;

bx::simcard::SimCardConfig journalCard() {
  bx::simcard::SimCardConfig c;
  c.board_id = 0x5E70;  // a board with a ladder, which takes its registers in the stream
  c.bootloader_reports_board = true;  // the bootloader's answer decides which image fits
  c.programming_key = kProgrammingKey;
  c.restart_ms = 300;
  c.signature_ms = 50;
  // A starved card thread must not make the stream's pacing overfill it.
  c.fifo_capacity = 100000;
  return c;
}

// The mill of profileText with everything the scenario uses: X and Y
// referenced in place and Z on a switch, spindle 0 on +-10 V with an
// encoder, torch-height control, a probe input and a card output as M62 P1.
std::string journalProfile(uint16_t port, const std::string& firmwareFolder) {
  const std::string inPlace = R"("homing": { "useInPlaceHoming": true })";
  const std::string zSwitch =
      R"("homing": { "useHomeSensor": true, "homeDir": -1, "homeSpeed": 5, "backoffSpeed": 1 })";
  const std::string tarvik =
      cardLinkMembers(port, 10, 2000) + ", " + millAxes(inPlace, inPlace, zSwitch) +
      ", \"spindles\": [ { \"index\": 0, \"outputType\": \"+-10V\", \"maxRpm\": 600, "
      "\"feedback\": { \"source\": \"encoder\", \"countsPerRev\": 4096 } } ], "
      "\"rigidTap\": { \"minTapRpm\": 100, \"minTapTimeS\": 0.5, \"driftRevs\": 0.5, \"decelTimeS\": 0.2 }, "
      "\"thc\": { \"enabled\": true }, \"firmwareFolder\": \"" +
      firmwareFolder + "\", \"protocol\": { \"bootloaderPort\": " + std::to_string(port) + " }";
  const std::string top =
      "\"spindle\": { \"max_rpm\": 600, \"min_rpm\": 0 }, \"io\": [ "
      "{ \"signal\": \"Probe\", \"device\": \"R56\", \"pin\": \"DI.03\" }, "
      "{ \"signal\": \"Clamp\", \"device\": \"R56\", \"pin\": \"DO.03\", \"number\": 1 } ]";
  return profileText(tarvik, top);
}

std::string fixed3(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", v);
  return text;
}

class WireJournalScenario : public OnSimCard {
 protected:
  // --- keeping the journal ---

  // Moves what the card received into the journal (the card keeps a bounded one).
  void drain() {
    if (!card_) return;
    std::vector<std::vector<uint8_t>> batch;
    card_->modify([&](CardCore& c) {
      for (const auto& e : c.journal()) batch.push_back(e.bytes);
      c.clear_journal();
    });
    for (const auto& bytes : batch) journal_.take(bytes);
  }
  void beginPhase(const std::string& name) {
    drain();
    journal_.beginPhase(name);
  }
  // Waits for cond, draining the card's journal meanwhile.
  bool until(const std::function<bool()>& cond, double seconds = 20) {
    return waitFor(
        [&] {
          drain();
          return cond();
        },
        seconds);
  }
  uint64_t packetsReceived() { return receivedCount(msg::kMotionPacket); }
  // A phase ends once the driver has sent a few more periods: what its last
  // step changes in the packets is then in the journal.
  void settle() {
    const uint64_t from = packetsReceived();
    ASSERT_TRUE(until([&] { return packetsReceived() >= from + 5; }, 10)) << "the motion stream stopped";
  }
  template <typename T>
  T onCard(const std::function<T(const CardCore&)>& f) {
    T value{};
    card_->inspect([&](const CardCore& c) { value = f(c); });
    return value;
  }
  double cardPosition(int motor) {
    return onCard<double>(
        [&](const CardCore& c) { return c.state().motors[static_cast<size_t>(motor)].commanded; });
  }
  bool ringStarts(const std::string& prefix) {
    for (const auto& e : machine_->ring())
      if (e.message.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Runs a program the way a host runs one, but whole: submitted under a
  // feed hold and released once the planner holds every line, so that no
  // move is planned before the lines after it arrived.
  void runProgram(const std::string& lines) {
    BxTP* tp = machine_->tp();
    bxAPI_tp_set_feedhold(tp, true);
    submit(lines);
    ASSERT_TRUE(until([&] { return !bxAPI_interp_busy(machine_->interp()); }, 10)) << "the program hangs";
    const uint64_t from = packetsReceived();
    ASSERT_TRUE(until([&] { return packetsReceived() >= from + 10; }, 10));
    bxAPI_tp_set_feedhold(tp, false);
  }
  bool cardAt(int motor, double counts) {
    return until([&] {
      bool there = false;
      card_->inspect([&](const CardCore& c) {
        const auto& executed = c.state().motion.executed;
        there = !executed.empty() && executed.back().position[static_cast<size_t>(motor)] == counts;
      });
      return there && bxAPI_tp_is_done(machine_->tp());
    });
  }

  // --- the phases, in order ---

  void connect() {
    beginPhase("connect");
    ASSERT_NO_FATAL_FAILURE(startCard(journalCard()));
    ASSERT_NO_FATAL_FAILURE(startMachine(journalProfile(card_->port(), folder_.path().string())));
    ASSERT_TRUE(until([&] { return machine_->diag(bxdiag::kConnState) == 1; }));
    ASSERT_TRUE(until([&] { return machine_->diag(bxdiag::kLadderState) == 2; }));
    settle();
  }

  void armDrive() {
    beginPhase("arm");
    signal(BX_DRIVER_SIGNAL_ENABLE, 1);
    ASSERT_TRUE(until([&] { return machine_->diag(bxdiag::kSysArmed) == 1; }));
    settle();
  }

  // The spindle on, a card output switched on and off with the moves, the
  // spindle off. The packet header carries the output as the catalogue holds
  // it when the packet is built; the dwell keeps it on for longer than a busy
  // machine holds the driver up, so that some packet always shows it.
  void program() {
    beginPhase("program");
    ASSERT_NO_FATAL_FAILURE(runProgram("M3 S300\nG1 X5 F1200\nM62 P1\nG1 X10\nG4 P2\nM63 P1\nG1 X12\nM5"));
    ASSERT_TRUE(cardAt(0, 12000.0));
    ASSERT_TRUE(until([&] {
      return onCard<bool>([](const CardCore& c) { return c.state().motion.counters.sync_changes >= 2; });
    }));
    settle();
  }

  void homing() {
    beginPhase("homing");
    signal(BX_DRIVER_SIGNAL_HOME, 0xFFFFFFFFull);
    ASSERT_TRUE(until([&] { return machine_->diag(bxdiag::kHomingResult) == 1; }))
        << machine_->diagText(bxdiag::kHomingResultText);
    // X and Y are zeroed without an answer.
    ASSERT_TRUE(until([&] { return receivedCount(msg::kSetAxisPos) >= 2; }));
    settle();
  }

  // A probe that touches where its move ends: the card latches at the last
  // vector, so nothing the stream sent after it depends on when the latch
  // reached the driver. The card brakes past the latch; its report of the
  // trip is held until a status has told where it stopped, so that the
  // driver takes the stream up again from there however late the card's
  // thread runs. The next move is planned once the stream is running again.
  void probe() {
    beginPhase("probe");
    const double z = bxAPI_tp_position(machine_->tp()).z;
    card_->set_probe_surface(2, cardPosition(2) - 2000.0);
    bx::simcard::LinkRule afterTheStop;
    afterTheStop.kind = bx::simcard::LinkRule::Kind::kDelay;
    afterTheStop.direction = bx::simcard::Direction::kFromCard;
    afterTheStop.delay_ms = 30;
    afterTheStop.id = msg::kProbeLatch;
    afterTheStop.remaining = 1;
    card_->add_link_rule(afterTheStop);
    submit("G38.2 Z" + fixed3(z - 2) + " F600");
    ASSERT_TRUE(until([&] { return bxAPI_param_get(machine_->interp(), 5070) == 1; }));
    card_->set_probe_surface(2, std::nullopt);
    ASSERT_TRUE(until([&] {
      return !onCard<bool>([](const CardCore& c) { return c.state().motion.waiting_for_zero; });
    })) << "the stream did not start again after the latch";
    card_->clear_link_rules();
    submit("G0 Z" + fixed3(z));
    ASSERT_TRUE(cardAt(2, z * 1000));
    settle();
  }

  void rigidTap() {
    beginPhase("rigid tap");
    // The interpreter waits for the tap's report: one move, nothing to plan ahead.
    submit("M3 S600\nM29\nG84 Z-10 R0 F600\nG80\nM5");
    ASSERT_TRUE(until([&] { return ringStarts("RIGID TAP done: Z"); }));
    ASSERT_TRUE(until([&] { return bxAPI_tp_is_done(machine_->tp()); }));
    ASSERT_TRUE(until([&] {
      return onCard<bool>([](const CardCore& c) { return c.state().motion.counters.flag_10 >= 1; });
    }));
    settle();
  }

  // The card's arc reads the target voltage at the cut height, so its loop
  // never moves Z: the hand-back then finds Z where the program left it.
  void thcCut() {
    beginPhase("thc cut");
    const double cardZ = cardPosition(2) / 1000.0, z = bxAPI_tp_position(machine_->tp()).z;
    card_->modify([&](CardCore& c) {
      bx::simcard::ThcSim& t = c.state().thc;
      t.surface_volts = 100;
      t.volts_per_unit = 10;
      t.surface = cardZ + (1.5 - z) - 2.0;
    });
    // Each THC line is a fence the motion stops at, and that the interpreter
    // waits for: every move ends standing, however late the next line comes.
    submit(
        "G0 X0 Y0 Z1.5\n(@BX#-THC VOLTAGE=120 HEIGHTMAX=2 HEIGHTMIN=1 DELAY=0.5 STATE=ON)\nG1 X10 "
        "F3000\n(@BX#-THC STATE=OFF)\nG0 Z5");
    ASSERT_TRUE(
        until([&] { return onCard<uint64_t>([](const CardCore& c) { return c.state().thc.aborts; }) >= 1; }));
    ASSERT_TRUE(cardAt(2, 5000.0));
    EXPECT_EQ(onCard<uint64_t>([](const CardCore& c) { return c.state().thc.thc_on_received; }), 1u);
    settle();
  }

  void scopeStreams() {
    beginPhase("scope");
    const ScopeRequest request{3, {1, 2}, 4, 5000};
    ASSERT_EQ(bx_tarvik_scope_request(machine_->tp(), &request), 0);
    ASSERT_TRUE(until([&] {
      return onCard<bool>([](const CardCore& c) {
        const auto& s = c.state().scope.streams;
        return s[0].on && s[1].on;
      });
    }));
    std::vector<ScopeStreamSample> samples(512);
    ASSERT_TRUE(until([&] { return bx_tarvik_scope_read(machine_->tp(), 1, samples.data(), 512) > 0; }));
    bx_tarvik_scope_release(machine_->tp());
    ASSERT_TRUE(until([&] {
      return onCard<bool>([](const CardCore& c) {
        const auto& s = c.state().scope.streams;
        return !s[0].on && !s[1].on;
      });
    }));
    settle();
  }

  // One register after the other, each confirmed by the card before the next.
  void ladderExchange() {
    beginPhase("ladder");
    BxIO* io = machine_->io();
    const struct {
      const char* point;
      int index;
      double value;
    } writes[] = {{"Ladder/CB3", 3, 1.0}, {"Ladder/CW2", 34, 42.0}};
    for (const auto& w : writes) {
      bxAPI_io_write(bxAPI_io_find_point_path(io, w.point, nullptr), w.value);
      ASSERT_TRUE(until([&] {
        return onCard<double>([&](const CardCore& c) { return bx::simcard::ladder_register(c, w.index); }) ==
               w.value;
      })) << w.point;
      settle();
    }
  }

  void disarm() {
    beginPhase("disarm");
    signal(BX_DRIVER_SIGNAL_ENABLE, 0);
    ASSERT_TRUE(until([&] { return machine_->diag(bxdiag::kSysArmed) == 0; }));
    ASSERT_TRUE(until([&] { return !onCard<bool>([](const CardCore& c) { return c.state().drive_on; }); }));
    settle();
  }

  // The update identifies the card, restarts it into its bootloader, writes
  // and reads back the image, restarts it, and the driver opens a new session.
  void firmwareUpdate() {
    beginPhase("firmware update");
    bxtest::PlainImageSpec spec;
    spec.revisionText = "5E701.2.15";
    spec.keyText = "1234ABCD";
    spec.payloadSize = 1024;
    const std::string image =
        folder_.write("update.bin", bxtest::plainFirmwareImage(spec, bxtarvik::builtInFirmwareKeys()).file)
            .string();
    ASSERT_EQ(bx_tarvik_fw_begin(machine_->tp(), image.c_str()), 0);
    FirmwareJobStatus status{};
    int result = 0;
    ASSERT_TRUE(until(
        [&] {
          result = bx_tarvik_fw_poll(machine_->tp(), &status);
          return result != 0;
        },
        60));
    ASSERT_EQ(result, 1);
    ASSERT_EQ(status.state, 2) << status.message;
    ASSERT_TRUE(until([&] { return machine_->diag(bxdiag::kConnState) == 1; }));
    ASSERT_TRUE(until([&] { return machine_->diag(bxdiag::kLadderState) == 2; }));
    settle();
  }

  void stopDriver() {
    beginPhase("stop");
    machine_->shutdown();
    // What was on its way when the driver closed its socket reaches the card
    // within a few of its passes.
    const uint64_t ticks = card_->counters().ticks;
    ASSERT_TRUE(until([&] { return card_->counters().ticks >= ticks + 5; }, 10));
    drain();
  }

  // --- the fixture ---

  void compareOrRecord() {
    const std::string got = journal_.text();
    const std::filesystem::path path = bxtest::fixture(kFixture);
    const char* record = std::getenv(kRecordVariable);
    if (record != nullptr && *record != '\0') {
      // Only a clean run becomes the fixture.
      expectNoCardViolations(*card_);
      ASSERT_FALSE(HasFailure()) << "not recorded: the run failed";
      std::filesystem::create_directories(path.parent_path());
      std::ofstream out(path, std::ios::binary);
      out << "# The datagrams the driver sends the simulated card in the scenario of\n"
             "# tests/driver_peer/wire_journal_test.cpp, as tests/driver_peer/wire_journal.h\n"
             "# describes them. Recorded by running that test with "
          << kRecordVariable << "=1.\n"
          << got;
      ASSERT_TRUE(out.flush()) << "cannot write " << path;
      GTEST_SKIP() << "recorded " << path;
    }
    const std::string expected = bxtest::read_file(path);
    ASSERT_FALSE(expected.empty()) << "no fixture at " << path << "; record it with " << kRecordVariable
                                   << "=1";
    const std::string difference = firstDifference(expected, got);
    if (difference.empty()) return;
    const std::filesystem::path written = std::filesystem::current_path() / "wire_journal.got.txt";
    std::ofstream(written, std::ios::binary) << got;
    ADD_FAILURE() << "what the driver sent differs from " << path << ":\n"
                  << difference << "\nthe whole journal of this run is in " << written
                  << "; if the change is meant, record the fixture again with " << kRecordVariable << "=1";
  }

  bxtest::TempDir folder_;
  WireJournal journal_{6};
};

TEST_F(WireJournalScenario, TheDriverSendsTheRecordedBytes) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(armDrive());
  ASSERT_NO_FATAL_FAILURE(program());
  ASSERT_NO_FATAL_FAILURE(homing());
  ASSERT_NO_FATAL_FAILURE(probe());
  ASSERT_NO_FATAL_FAILURE(rigidTap());
  ASSERT_NO_FATAL_FAILURE(thcCut());
  ASSERT_NO_FATAL_FAILURE(scopeStreams());
  ASSERT_NO_FATAL_FAILURE(ladderExchange());
  ASSERT_NO_FATAL_FAILURE(disarm());
  ASSERT_NO_FATAL_FAILURE(firmwareUpdate());
  ASSERT_NO_FATAL_FAILURE(stopDriver());

  for (const std::string& p : journal_.problems()) ADD_FAILURE() << p;
  EXPECT_EQ(journal_.taken(), card_->counters().received) << "the card's journal overflowed between drains";
  EXPECT_EQ(motion().order_breaks, 0u);
  compareOrRecord();
}

}  // namespace
}  // namespace drivertest
