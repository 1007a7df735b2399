// The firmware update job through the exports, on the simulated card: the
// whole road (offline, bootloader, download, read-back, restart, online
// again), the refusals and losses with their texts, the offer, and a stop
// that never waits for the card. The updater on its own, on a double of its
// ports: the offer it publishes, and what a job asks of the connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "bx_diag_keys.h"
#include "bx_driver.h"
#include "controller/controller_registry.h"
#include "driver/driver_fixture.h"
#include "driver_peer/card_machine.h"
#include "link/board_catalogue.h"
#include "platform/clock.h"
#include "service/firmware_description.h"
#include "service/firmware_updater.h"
#include "service/firmware_version.h"
#include "sim_card.h"
#include "support/firmware_image_writer.h"
#include "support/firmware_ports_double.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace drivertest {
namespace {

using namespace bxtarvik;
using bx::simcard::CardCore;
using bx::simcard::SimCardConfig;

// The simulated card is given this programming key, and plainFile writes the same eight hex digits
// into its images as text. Change the two together.
constexpr uint32_t kKey = 0x1234ABCD;
// protectedFile stamps this id into its images, and the tests that give the card a key page set
// the card's key_id to it as well.
constexpr uint32_t kKeyId = 0xC0FFEE01;

// Base configuration for the tests on the card, handed out by value so that each test can change
// its own copy. It sets no key page, so a test that wants a protected image accepted must turn
// key_page on and set key_id.
SimCardConfig appCard() {
  SimCardConfig c;
  c.bootloader_reports_board = true;
  c.programming_key = kKey;
  c.restart_ms = 300;
  c.signature_ms = 50;
  return c;
}

// The revision text is the board in four hex digits followed by the version: "5A101.2.15" is board
// 5A10 with 1.2.15, which the card later reports as 0x1215. Exactly one of the two line tags is
// set, chosen by line1.
std::string plainFile(const std::string& revision, size_t payload = 8192, bool line1 = true) {
  bxtest::PlainImageSpec spec;
  spec.revisionText = revision;
  spec.line1Tag = line1;
  spec.line0Tag = !line1;
  spec.keyText = "1234ABCD";
  spec.payloadSize = payload;
  return bxtest::plainFirmwareImage(spec, builtInFirmwareKeys()).file;
}

// Builds an image for board 5A10. The version is packed in hex digits, so the default 0x1216 reads
// as 1.2.16.
std::string protectedFile(uint16_t version = 0x1216, size_t payload = 8192) {
  bxtest::ProtectedImageSpec spec;
  spec.boardId = 0x5A10;
  spec.version = version;
  spec.keyId = kKeyId;
  // The size in the header is kept equal to the real payload size, so the image does not
  // contradict itself.
  spec.payloadSize = spec.headerPayloadSize = static_cast<uint32_t>(payload);
  return bxtest::protectedFirmwareImage(spec);
}

// Reads the file with the driver's own reader, so a test can compare the flash and the messages
// with the decoded image instead of the raw file bytes. A failed read marks the test failed with
// the reader's error but does not stop it.
FirmwareImage imageOf(const std::string& path) {
  FirmwareImage image;
  std::string error;
  EXPECT_TRUE(readFirmwareFile(path, image, &error)) << error;
  return image;
}

// The order matters here: inOrder walks this list from front to back, so a new stage text belongs
// at the place where a job shows it.
const std::vector<std::string> kStages = {"Waiting for the driver",
                                          "Taking the controller offline",
                                          "Restarting the controller into its bootloader",
                                          "Starting the download",
                                          "Writing the firmware",
                                          "Checking the firmware",
                                          "Checking the firmware's signature",
                                          "Verifying the firmware",
                                          "Restarting the controller",
                                          "Waiting for the controller to start"};

// Checks that the stages seen are a subsequence of kStages. Stages may be missing, since a job can
// skip them or pass through them between two polls, but going back fails. "Waiting for the driver"
// then "Starting the download" moves the index from 0 to 3 and passes; the reverse starts at 3,
// searches for the first text up to 10 and fails.
bool inOrder(const std::vector<std::string>& seen) {
  size_t at = 0;
  for (const std::string& stage : seen) {
    while (at < kStages.size() && kStages[at] != stage) ++at;
    // Reaching the end means that the text is unknown or belongs before a stage already seen.
    if (at == kStages.size()) return false;
  }
  return true;
}

// Counts this process's open sockets through /proc, where a socket's descriptor is a link whose
// target begins with "socket:". If the directory cannot be opened, the loop has nothing to visit
// and the count is 0.
int socketCount() {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor may be closed between the listing and this read; the error code turns that into
    // an empty target, which is not counted, instead of an exception.
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    count += target.rfind("socket:", 0) == 0;
  }
  return count;
}

// What run brings back from a job: the last poll's result, the final status, and the stage texts
// with immediate repeats left out. If the job does not end in time, status stays zeroed.
struct JobEnd {
  int result = 0;
  FirmwareJobStatus status{};
  std::vector<std::string> stages;
};

// Runs the real driver against the simulated card, with a temporary folder as the profile's
// firmware folder. Jobs go through the exported functions; updater_ is there for what those do not
// offer, such as the timings and a made-up card identity.
class FirmwareUpdate : public OnSimCard {
 protected:
  // The card has to start first, because its port goes into the profile, both for the normal link
  // and as the bootloader port. Pass cardRuns as false for a card that begins in its bootloader:
  // it does not come online, and waiting for it would fail the test.
  void start(const SimCardConfig& config = appCard(), bool cardRuns = true) {
    ASSERT_NO_FATAL_FAILURE(startCard(config));
    const std::string port = std::to_string(card_->port());
    ASSERT_NO_FATAL_FAILURE(startMachine(
        profileText(cardLinkMembers(card_->port(), 20, 500) + ", \"firmwareFolder\": \"" +
                    folder_.path().string() + "\", \"protocol\": { \"bootloaderPort\": " + port + " }")));
    updater_ = findFirmwareUpdater(machine_->tp());
    ASSERT_TRUE(updater_);
    // Read by the worker only inside a job, which begins after this. The
    // answers keep their own time-outs: a reply later than its time-out gets
    // the request sent again, and the spare answer (it carries no sequence)
    // would then be taken for the next request's.
    BootloaderTimings& t = updater_->timings;
    // Generous limits for entering the bootloader and for the application's return, so that a
    // loaded machine does not fail a job; the simulated restart itself is set to 300 ms.
    t.enterBootloaderLimitMs = t.applicationLimitMs = 10000;
    if (cardRuns) {
      ASSERT_TRUE(online());
    }
  }
  // The log reaches the ring through the logger's worker: wait for it.
  bool logged(int code, const std::string& text) {
    return waitFor([&] { return machine_->ringHas(code, text); });
  }
  bool online() {
    return waitFor([&] { return machine_->diag(bxdiag::kConnState) == 1; }, 10);
  }

 public:
  // Public because the case table's lambdas call it through a FirmwareUpdate reference, which
  // protected access would not allow from inside a derived test class.
  std::string file(const std::string& name, const std::string& bytes) {
    return folder_.write(name, bytes).string();
  }

 protected:
  // Runs one job to its end through the exports: begin, then a poll every 2 ms until the result is
  // no longer 0. An empty path lets the driver choose an image from the firmware folder. Each job
  // run this way is also checked for the order of its stages.
  JobEnd run(const std::string& path, bool cancelAtOnce = false) {
    JobEnd end;
    EXPECT_EQ(bx_tarvik_fw_begin(machine_->tp(), path.c_str()), 0);
    if (cancelAtOnce) {
      EXPECT_EQ(bx_tarvik_fw_cancel(machine_->tp()), 0);
    }
    // Sixty seconds in nanoseconds; a job that hangs then fails the test instead of blocking the
    // whole run.
    const int64_t deadline = bx::platform::monotonic_ns() + 60'000'000'000;
    while (bx::platform::monotonic_ns() < deadline) {
      FirmwareJobStatus s{};
      end.result = bx_tarvik_fw_poll(machine_->tp(), &s);
      // A stage is noted when it differs from the last one noted, so a stage that lasts for
      // hundreds of polls appears once.
      if (end.stages.empty() || end.stages.back() != s.stage) end.stages.push_back(s.stage);
      if (end.result != 0) {
        end.status = s;
        break;
      }
      bx::platform::sleep_ms(2);
    }
    EXPECT_EQ(end.result, 1) << "the job did not end";
    // The end of a job is handed out once: the poll that returned 1 used it up, and the next one
    // reports that there is no job. A null status is accepted here.
    EXPECT_EQ(bx_tarvik_fw_poll(machine_->tp(), nullptr), -1);
    EXPECT_TRUE(inOrder(end.stages)) << ::testing::PrintToString(end.stages);
    return end;
  }
  // The test's reference to the updater goes before the machine does, otherwise it would keep the
  // updater alive past its controller. The refusal test calls this after each case and gtest calls
  // it once more at the end, so it has to bear being repeated.
  void TearDown() override {
    updater_.reset();
    OnSimCard::TearDown();
  }

  // One folder lasts for the whole test, also across several calls of start, so files written for
  // an earlier case are still there when the next driver scans it.
  bxtest::TempDir folder_;
  std::shared_ptr<FirmwareUpdater> updater_;
};

// The complete road for a plain image given by path: the flash must equal the decoded image, and
// the card must come back online with the new version.
TEST_F(FirmwareUpdate, PlainImageFromAFile) {
  start();
  const std::string path = file("update.bin", plainFile("5A101.2.15"));
  const FirmwareImage image = imageOf(path);
  const JobEnd end = run(path);
  EXPECT_EQ(end.status.state, 2);
  EXPECT_EQ(std::string(end.status.message), "The controller now runs " + describeFirmware(image) + ".");
  EXPECT_EQ(flash(), image.data);
  EXPECT_TRUE(logged(21015, "firmware update: " + std::string(end.status.message)));
  EXPECT_TRUE(logged(0, "controller offline for the firmware update"));
  ASSERT_TRUE(online());
  card_->inspect([&](const CardCore& c) { EXPECT_EQ(c.config().firmware, 0x1215); });
  EXPECT_EQ(machine_->diag(bxdiag::kFwOffer), 0);  // the folder image is what the card now runs
}

// A protected image chosen from the folder by the driver itself, since run gets an empty path. The
// card has the matching key id and takes 1.5 s over the signature, long enough to show in the
// logged duration.
TEST_F(FirmwareUpdate, ProtectedImageFromTheFolder) {
  SimCardConfig config = appCard();
  config.key_page = true;
  config.key_id = kKeyId;
  config.word20 = 0x301;
  config.signature_ms = 1500;
  // The folder is read once, when the controller first looks for a card.
  file("a.bxb", protectedFile(0x1216));
  file("b.bxb", protectedFile(0x1217));  // the highest fitting version is written
  start(config);
  const JobEnd end = run("");
  EXPECT_EQ(end.status.state, 2) << end.status.message;
  // 1.5 s rounds to 2; a loaded machine may add a little.
  const std::string signature = "firmware update: the controller checked the signature in ";
  // The line's ending depends on the measured time, so the wait looks for its fixed beginning, and
  // the loop after it judges the number of seconds.
  ASSERT_TRUE(waitFor([&] {
    for (const auto& e : machine_->ring())
      if (e.message.rfind(signature, 0) == 0) return true;
    return false;
  }));
  for (const auto& e : machine_->ring()) {
    if (e.message.rfind(signature, 0) != 0) continue;
    EXPECT_TRUE(e.message == signature + "2 s" || e.message == signature + "3 s") << e.message;
  }
  card_->inspect([&](const CardCore& c) { EXPECT_EQ(c.config().firmware, 0x1217); });
  // The protected road is not followed by a read-back of the flash; the card's signature check
  // stands in that place.
  EXPECT_EQ(receivedCount(blmsg::READ_BACK), 0u);
  ASSERT_TRUE(online());
}

TEST_F(FirmwareUpdate, RefusalsAndLossesEndWithTheirTexts) {
  // One row of the table. config changes the card before it starts, card changes it once it is
  // online, and path writes the file just before the job; config and card may be null and are then
  // skipped. touchesBootloader says whether the job gets far enough to ask the card to enter its
  // bootloader.
  struct Case {
    const char* what;
    std::function<void(SimCardConfig&)> config;
    std::function<void(CardCore&)> card;
    std::function<std::string(FirmwareUpdate&)> path;
    std::string message;  // the start of the message; "" for a success
    bool touchesBootloader;
    bool leftInBootloader = false;  // a download that failed part-way
  } cases[] = {
      {"the answer to packet 3 lost", nullptr, [](CardCore& c) { c.state().boot.knobs.drop_reply_of = 3; },
       [](FirmwareUpdate& t) { return t.file("u.bin", plainFile("5A101.2.15")); }, "", true},
      {"out of order on a first send", nullptr,
       [](CardCore& c) { c.inject_answer(blmsg::WRITE, true, 120, 1); },
       [](FirmwareUpdate& t) { return t.file("u.bin", plainFile("5A101.2.15")); },
       "The update did not finish: the controller refused part of the firmware: a packet arrived out of "
       "order. "
       "The controller waits in its bootloader; run the update again.",
       true, true},
      {"a changed byte in the flash", nullptr, [](CardCore& c) { c.state().boot.knobs.corrupt_byte = 0x250; },
       [](FirmwareUpdate& t) { return t.file("u.bin", plainFile("5A101.2.15")); },
       "The update did not finish: the firmware did not read back as written (near byte 0x200): update "
       "again. "
       "The controller waits",
       true, true},
      {"another version after the restart", nullptr,
       [](CardCore& c) { c.state().boot.knobs.restart_version = 0x1214; },
       [](FirmwareUpdate& t) { return t.file("u.bin", plainFile("5A101.2.15")); },
       "The controller restarted with firmware 1.2.14, not 1.2.15. Run the update again.", true},
      {"a file for another board", nullptr, nullptr,
       [](FirmwareUpdate& t) { return t.file("u.bin", plainFile("5E701.2.15")); },
       "That file is firmware for board 5E70; this controller is board 5A10.", false},
      {"the first answer about the board lost", nullptr,
       [](CardCore& c) { c.inject_answer(blmsg::IDENTIFY, false, 0, 1); },
       [](FirmwareUpdate& t) { return t.file("u.bin", plainFile("5E701.2.15")); },
       "That file is firmware for board 5E70; this controller is board 5A10.", false},
      {"no answer about the board", nullptr,
       [](CardCore& c) { c.inject_answer(blmsg::IDENTIFY, false, 0, -1); },
       [](FirmwareUpdate& t) { return t.file("u.bin", plainFile("5A101.2.15")); },
       "The controller at 127.0.0.1 did not say which board it is; nothing was changed. Check its network "
       "connection and run the update again.",
       false},
      {"an unreadable file", nullptr, nullptr,
       [](FirmwareUpdate& t) { return t.file("u.bin", std::string(100, 'x')); },
       "the file is too short to be Tarvik firmware", false},
      {"no folder image for the board", nullptr, nullptr, [](FirmwareUpdate&) { return std::string(); },
       "This Brennix has no firmware for the " + boardNameWithAlias(0x5A10) + " (looked in ", false},
      {"a protected image for a card without key page", nullptr, nullptr,
       [](FirmwareUpdate& t) { return t.file("u.bxb", protectedFile()); },
       "Not updated: this controller's bootloader cannot take protected firmware. The controller was "
       "restarted "
       "on the firmware it had.",
       true},
      {"a bootloader that names no board", [](SimCardConfig& c) { c.bootloader_reports_board = false; },
       nullptr, [](FirmwareUpdate& t) { return t.file("u.bin", plainFile("5A101.2.15")); },
       "Not updated: the file is for board 5A10, this controller is board 0000. The controller was restarted "
       "on the firmware it had.",
       true},
      {"a signature that fails", [](SimCardConfig& c) { c.key_page = true, c.key_id = kKeyId; }, nullptr,
       [](FirmwareUpdate& t) {
         std::string bytes = protectedFile();
         // One bit is flipped in the finished image. The file still passes as firmware and is
         // downloaded, so it is the card's signature check that has to notice the change.
         bytes[160 + 99] ^= 0x10;
         return t.file("u.bxb", bytes);
       },
       "The update did not finish: the controller refused the firmware: the signature check failed: not "
       "signed "
       "by Ferrowyn, or changed on the way. The controller waits in its bootloader; run the update again.",
       true, true},
  };
  // The order of the rows matters because they share one folder. The row without a folder image
  // follows the one that fills u.bin with 100 letters; straight after a row that left a 5A10 image
  // there, the scan would find firmware for the board. For the same reason it stands before the
  // rows that write u.bxb.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimCardConfig config = appCard();
    if (c.config) c.config(config);
    start(config);
    // Applied after start has seen the card online, so lost answers and altered flash bytes meet
    // the update job and not the first connection.
    if (c.card) card_->modify(c.card);
    const JobEnd end = run(c.path(*this));
    const std::string message = end.status.message;
    if (c.message.empty()) {
      EXPECT_EQ(end.status.state, 2) << message;
    } else {
      EXPECT_EQ(end.status.state, 3);
      // Just the beginning is compared, so a row may stop before a part that varies, such as the
      // folder's path after "(looked in ".
      EXPECT_EQ(message.substr(0, c.message.size()), c.message);
      EXPECT_TRUE(logged(21016, "firmware update failed: " + message));
    }
    EXPECT_EQ(receivedCount(blmsg::ENTER_BOOTLOADER) > 0, c.touchesBootloader);
    // Refused before it began: the controller never went offline.
    if (c.touchesBootloader) {
      EXPECT_TRUE(logged(0, "controller offline for the firmware update"));
    } else {
      // Asked without waiting, since waiting for a line that must not come would cost the full
      // time-out. The failure line, which is logged later in the job, has already been seen in the
      // ring by now.
      EXPECT_FALSE(machine_->ringHas(0, "controller offline for the firmware update"));
    }
    // These refusals come after the card entered its bootloader but before any download: neither
    // kind of start message was sent, and nothing was written to the flash.
    if (c.message.rfind("Not updated: ", 0) == 0) {
      EXPECT_EQ(receivedCount(blmsg::START), 0u);
      EXPECT_EQ(receivedCount(blmsg::PROT_START), 0u);
      EXPECT_TRUE(flash().empty());
    }
    // A download that broke off leaves the card in its bootloader, as the message says. In the
    // other rows, success or refusal, the card has to be online again at the end.
    if (c.leftInBootloader) {
      card_->inspect([&](const CardCore& card) { EXPECT_TRUE(card.config().bootloader); });
    } else {
      EXPECT_TRUE(online());
    }
    // Each row needs a fresh card and driver, since the rows change the card's state and count the
    // messages received.
    TearDown();
  }
}

// A job on an armed machine must be refused without side effects: afterwards the connection is
// still up, the machine is still armed, and the card was not asked to enter its bootloader.
TEST_F(FirmwareUpdate, ArmedMachineIsLeftAlone) {
  start();
  bx_driver_on_signal_tp(machine_->tp(), 1, 1, 0);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kSysArmed) == 1; }));
  const JobEnd end = run(file("u.bin", plainFile("5A101.2.15")));
  EXPECT_EQ(std::string(end.status.message), "Disable the machine first.");
  EXPECT_EQ(end.status.state, 3);
  EXPECT_EQ(machine_->diag(bxdiag::kConnState), 1);
  EXPECT_EQ(machine_->diag(bxdiag::kSysArmed), 1);
  EXPECT_EQ(receivedCount(blmsg::ENTER_BOOTLOADER), 0u);
}

TEST_F(FirmwareUpdate, CancelBeforeTheJobStarts) {
  start();
  const JobEnd end = run(file("u.bin", plainFile("5A101.2.15")), true);
  EXPECT_EQ(end.status.state, 3);
  const std::string message = end.status.message;
  // The sentence is 31 characters long; whatever follows it in the message is left open.
  EXPECT_EQ(message.substr(0, 31), "Cancelled; nothing was changed.");
  EXPECT_TRUE(flash().empty());
  EXPECT_TRUE(online());
}

// A card found in its bootloader is not started by a refused job. That differs from the refusals
// where the job itself sent the card there and has to restart it on its old firmware.
TEST_F(FirmwareUpdate, CardWaitingInItsBootloaderStaysThere) {
  SimCardConfig config = appCard();
  config.bootloader = true;
  start(config, false);
  CardIdentity seen;
  seen.inBootloader = true;
  seen.address = "127.0.0.1";
  seen.boardId = 0x5A10;
  // The driver is not online with this card, so the test supplies the sighting that tells the
  // updater which board is waiting and at what address.
  updater_->noteCardIdentity(seen);
  const JobEnd end = run(file("u.bxb", protectedFile()));
  EXPECT_EQ(std::string(end.status.message),
            "Not updated: this controller's bootloader cannot take protected firmware.");
  EXPECT_EQ(receivedCount(blmsg::RUN_APPLICATION), 0u);
  card_->inspect([&](const CardCore& c) { EXPECT_TRUE(c.config().bootloader); });

  // The same card with a fitting image is updated and starts its application.
  const JobEnd second = run(file("v.bin", plainFile("5A101.2.15")));
  EXPECT_EQ(second.status.state, 2) << second.status.message;
  ASSERT_TRUE(online());
}

// Stops the controller while the card is silent over the signature, and checks that the stop is
// quick, that the job still logs its end, and that no thread or socket is left behind.
TEST_F(FirmwareUpdate, StopDuringTheSignatureCheckDoesNotWait) {
  SimCardConfig config = appCard();
  config.key_page = true;
  config.key_id = kKeyId;
  config.signature_ms = 120000;  // the card stays silent
  // Both counts are taken before the card and the driver start, so they are the level to return
  // to. The thread count is unused in a ThreadSanitizer build, hence the attribute.
  [[maybe_unused]] const int threadsBefore = threadCount();
  const int socketsBefore = socketCount();
  start(config);
  EXPECT_EQ(bx_tarvik_fw_begin(machine_->tp(), file("u.bxb", protectedFile()).c_str()), 0);
  ASSERT_TRUE(waitFor(
      [&] {
        // Polled by hand, because run would wait for the end of the job and this test needs to act
        // in the middle of it.
        FirmwareJobStatus s{};
        bx_tarvik_fw_poll(machine_->tp(), &s);
        return std::string(s.stage) == "Checking the firmware's signature";
      },
      20));
  // The card holds the job here until the stop: a second one is refused.
  EXPECT_EQ(bx_tarvik_fw_begin(machine_->tp(), file("v.bxb", protectedFile()).c_str()), -2);
  // Given up before the stop, so that the test does not hold the updater while its controller goes
  // away.
  updater_.reset();
  const int64_t before = bx::platform::monotonic_ns();
  machine_->api().stopTp(machine_->tp());
  const double seconds = (bx::platform::monotonic_ns() - before) / 1e9;
  // The card would keep it 30 s; the stop ends the wait at its next slice.
  EXPECT_LT(seconds, 5.0);
  EXPECT_TRUE(
      logged(21016,
             "firmware update failed: The update did not finish: cancelled. The controller waits in its "
             "bootloader; run the update again."));
  EXPECT_EQ(bx_tarvik_fw_poll(machine_->tp(), nullptr), -1);  // no controller any more
  // The machine and the card both go before the counting, because the simulated card has a socket
  // in this process too.
  machine_->shutdown();
  card_->stop();
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts a thread of its own at some point of the run, so
  // only the other builds can count ours.
  EXPECT_TRUE(waitFor([&] { return threadCount() <= threadsBefore; }));
#endif
  EXPECT_EQ(socketCount(), socketsBefore);
}

// Follows one offer from the updater to the diagnostics and the exported info. The files are
// written before start, because the folder is scanned once.
TEST_F(FirmwareUpdate, OfferFollowsTheCardAndTheFolder) {
  file("a.bin", plainFile("5A101.2.15"));
  file("b.bin", plainFile("5E701.05", 8192, false));
  SimCardConfig config = appCard();
  config.bootloader = true;  // never online: only the identity below counts
  start(config, false);

  FirmwareInfo info{};
  ASSERT_EQ(bx_tarvik_fw_info(machine_->tp(), &info), 0);
  EXPECT_EQ(info.cardKnown, 0);
  EXPECT_EQ(info.offer, 0);
  EXPECT_EQ(info.offerVersion, 0);
  EXPECT_EQ(std::string(info.offerText), "");
  // The folder's name appears in the info after the driver has scanned it, which happens some time
  // after start, so it is waited for.
  ASSERT_TRUE(waitFor([&] {
    bx_tarvik_fw_info(machine_->tp(), &info);
    return std::string(info.folder) == folder_.path().string();
  }));
  EXPECT_EQ(bx_tarvik_fw_info(machine_->tp(), nullptr), -1);

  // The offer reaches the diagnostics and the exports; the cases of the
  // offer are the updater's own (FirmwareUpdater.OfferFollowsTheCardAndTheFolder).
  CardIdentity card;
  card.address = "127.0.0.1";
  card.boardId = 0x5A10;
  card.line = 1;
  card.firmware = 0x1101;
  card.serial = 777;
  updater_->noteCardIdentity(card);
  // Noting the card does not by itself have to refresh the diagnostics, so the offer is published
  // explicitly: the card has 0x1101 and the folder 1.2.15 on the same line, which gives offer 1.
  updater_->publishOffer();
  EXPECT_EQ(machine_->diag(bxdiag::kFwOffer), 1);
  EXPECT_EQ(machine_->diagText(bxdiag::kFwBundledText), "1.2.15");
  EXPECT_EQ(machine_->diag(bxdiag::kFwSerial), 777);
  EXPECT_DOUBLE_EQ(machine_->diag(bxdiag::kFwBundled), firmwareVersionNumber(0x1215));
  ASSERT_EQ(bx_tarvik_fw_info(machine_->tp(), &info), 0);
  EXPECT_EQ(info.cardKnown, 1);
  EXPECT_EQ(info.offer, 1);
  EXPECT_EQ(info.boardId, 0x5A10);
  EXPECT_EQ(std::string(info.boardName), boardNameWithAlias(0x5A10));
  EXPECT_NE(std::string(info.offerText).find("1.2.15"), std::string::npos) << info.offerText;
}

// The updater without driver or card: the ports are a double and time moves by hand, so the 8 s
// limit can be tested to the millisecond.
TEST(FirmwareUpdater, OfferFollowsTheCardAndTheFolder) {
  bxtest::TempDir folder;
  folder.write("a.bin", plainFile("5A101.2.15"));
  folder.write("b.bin", plainFile("5E701.05", 8192, false));
  bxtest::ManualClock clock;
  bxtest::FirmwarePortsDouble ports(clock);
  ports.settings.firmwareFolder = folder.path().string();
  FirmwareUpdater updater(ports);

  FirmwareInfo info{};
  updater.info(&info);
  EXPECT_EQ(info.cardKnown, 0);
  EXPECT_EQ(info.offer, 0);
  EXPECT_EQ(std::string(info.folder), "");  // not scanned before the first offer
  updater.publishOffer();
  // An offer is published even when no card is known; its value is then 0.
  ASSERT_EQ(ports.offers.size(), 1u);
  EXPECT_EQ(ports.offers.back().offer, 0);
  updater.info(&info);
  EXPECT_EQ(std::string(info.folder), folder.path().string());

  // The offer values expected here are 0 for none, 1 for a newer version on the same line, 2 for a
  // change to the other line and 3 for a card in its bootloader. bundledText names the folder's
  // image for the board even when nothing is offered, and is empty when there is no such image.
  struct Case {
    uint16_t board;
    uint8_t line;
    uint16_t firmware;
    bool inBootloader;
    int offer;
    std::string bundledText;
  } cases[] = {
      {0x5A10, 1, 0x1101, false, 1, "1.2.15"},  // newer, same line
      {0x5A10, 1, 0x1215, false, 0, "1.2.15"},  // the same
      {0x5A10, 0, 0x0746, false, 2, "1.2.15"},  // to the Brennix line
      {0x5E70, 1, 0x0100, false, 0, "1.05"},    // never back to the other line
      {0x5E70, 0, 0x0104, false, 1, "1.05"},   {0x1234, 1, 0x0100, false, 0, ""},  // no image for the board
      {0x5A10, 1, 0x1300, true, 3, "1.2.15"},  // in its bootloader: whatever the version (lasts 8 s)
  };
  // One updater serves all rows, each sighting replacing the one before. The bootloader row must
  // stay last, because the 8 s check after the loop goes on from it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board * 1000 + c.firmware);
    CardIdentity card;
    card.address = "127.0.0.1";
    card.boardId = c.board;
    card.line = c.line;
    card.firmware = c.firmware;
    card.inBootloader = c.inBootloader;
    card.serial = 777;
    updater.noteCardIdentity(card);
    updater.publishOffer();
    const FirmwareOfferNote& note = ports.offers.back();
    EXPECT_EQ(note.offer, c.offer);
    EXPECT_EQ(note.bundledText, c.bundledText);
    EXPECT_EQ(note.serial, 777u);
    updater.info(&info);
    EXPECT_EQ(info.cardKnown, 1);
    EXPECT_EQ(info.offer, c.offer);
    EXPECT_EQ(info.boardId, c.board);
    EXPECT_EQ(std::string(info.boardName), boardNameWithAlias(c.board));
    if (!c.bundledText.empty()) {
      EXPECT_NE(std::string(info.offerText).find(c.bundledText), std::string::npos) << info.offerText;
    }
  }

  // A sighting in the bootloader counts 8 s.
  clock.advanceMs(7999);
  updater.publishOffer();
  EXPECT_EQ(ports.offers.back().offer, 3);
  clock.advanceMs(1);
  updater.publishOffer();
  EXPECT_EQ(ports.offers.back().offer, 0);
  EXPECT_EQ(ports.lines.size(), 2u);  // one quiet line per bundled image, from the one scan
  for (const bxtest::FirmwareLogLine& line : ports.lines) EXPECT_TRUE(line.quiet) << line.text;
}

// The job on the card with the connection a double: it goes offline once,
// writes, and asks the connection to find the card again.
class FirmwareUpdaterOnCard : public OnSimCard {
 protected:
  // The ports are filled in by hand with what the connection would know: the address, the online
  // state and the board. The bootloader port is the simulated card's own.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startCard(appCard()));
    ports_.settings.deviceIp = "127.0.0.1";
    ports_.settings.firmwareFolder = folder_.path().string();
    ports_.settings.protocol.bootloaderPort = card_->port();
    ports_.cardOnline = true;
    ports_.board = 0x5A10;
    updater_.timings.enterBootloaderLimitMs = updater_.timings.applicationLimitMs = 10000;
  }
  // The job runs on this thread, as the stream worker runs it.
  FirmwareJobStatus runJob(const std::string& path) {
    // process carries out the whole job before it returns, so no waiting is needed: the poll
    // before it gives 0, the first one after it gives 1, and the next gives -1 because the end was
    // already fetched.
    FirmwareJobStatus status{};
    EXPECT_TRUE(updater_.begin(path));
    EXPECT_EQ(updater_.poll(&status), 0);
    EXPECT_TRUE(updater_.process());
    EXPECT_EQ(updater_.poll(&status), 1);
    EXPECT_EQ(updater_.poll(nullptr), -1);
    return status;
  }

  bxtest::TempDir folder_;
  // Must stay declared before updater_, which is constructed from it; members are built in this
  // order and destroyed in reverse.
  bxtest::FirmwarePortsDouble ports_;
  FirmwareUpdater updater_{ports_};
};

TEST_F(FirmwareUpdaterOnCard, WritesAndLetsTheConnectionFindTheCard) {
  const std::string path = folder_.write("u.bin", plainFile("5A101.2.15")).string();
  const FirmwareImage image = imageOf(path);
  const FirmwareJobStatus status = runJob(path);
  EXPECT_EQ(status.state, 2) << status.message;
  const std::string message = "The controller now runs " + describeFirmware(image) + ".";
  EXPECT_EQ(std::string(status.message), message);
  EXPECT_EQ(flash(), image.data);
  // The card left the connection once, and the connection was asked once to find it again; the job
  // does not bring the link back itself.
  EXPECT_EQ(ports_.wentOffline, 1);
  EXPECT_EQ(ports_.connectsAgain, 1);
  EXPECT_TRUE(ports_.hasLine(0, "firmware update: starting on the controller at 127.0.0.1"));
  EXPECT_TRUE(ports_.hasLine(0, "firmware update: writing " + describeFirmware(image)));
  EXPECT_TRUE(ports_.hasLine(21015, "firmware update: " + message));
  ASSERT_FALSE(ports_.offers.empty());
  EXPECT_EQ(ports_.offers.back().offer, 0);  // the card runs what the folder holds
  card_->inspect([&](const CardCore& c) {
    EXPECT_EQ(c.config().firmware, 0x1215);
    EXPECT_FALSE(c.config().bootloader);
  });
}

// The refusal must come before the connection is given up, so the double still counts no trip
// offline and its card stays online.
TEST_F(FirmwareUpdaterOnCard, ArmedDriveKeepsTheConnection) {
  ports_.driveArmed = true;
  const FirmwareJobStatus status = runJob(folder_.write("u.bin", plainFile("5A101.2.15")).string());
  EXPECT_EQ(status.state, 3);
  EXPECT_EQ(std::string(status.message), "Disable the machine first.");
  EXPECT_TRUE(ports_.hasLine(21016, "firmware update failed: Disable the machine first."));
  EXPECT_EQ(ports_.wentOffline, 0);
  EXPECT_TRUE(ports_.cardOnline);
  EXPECT_EQ(receivedCount(blmsg::ENTER_BOOTLOADER), 0u);
}

TEST(FirmwareExports, WithoutAController) {
  EXPECT_EQ(bx_tarvik_fw_abi_version(), 1);
  int planner = 0;
  // The address of a local int stands for a planner that no controller belongs to. The exports may
  // use such a pointer as a key to look up, but must not read through it.
  BxTP* none = reinterpret_cast<BxTP*>(&planner);
  FirmwareInfo info{};
  FirmwareJobStatus status{};
  EXPECT_EQ(bx_tarvik_fw_begin(none, "x.bin"), -1);
  // Null for both arguments gives the same -1 as an unknown planner.
  EXPECT_EQ(bx_tarvik_fw_begin(nullptr, nullptr), -1);
  EXPECT_EQ(bx_tarvik_fw_cancel(none), -1);
  EXPECT_EQ(bx_tarvik_fw_info(none, &info), -1);
  EXPECT_EQ(bx_tarvik_fw_poll(none, &status), -1);
}

}  // namespace
}  // namespace drivertest
