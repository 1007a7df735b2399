// The bootloader client against the simulated card's bootloader (downloads,
// refusals, losses, restarts) and against a scripted peer (which replies it
// takes). The limits are short here, the waits for an answer seconds; the
// card's own restart is 300 ms.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver_peer/card_machine.h"
#include "firmware_codec.h"
#include "link/card_protocol.h"
#include "link/protocol_constants.h"
#include "platform/clock.h"
#include "service/bootloader_client.h"
#include "sim_card.h"
#include "support/firmware_image_writer.h"
#include "wire.h"

namespace bxtarvik {
namespace {

using bx::simcard::CardCore;
using bx::simcard::SimCardConfig;

constexpr uint32_t kKey = 0x1234ABCD;

// The card's thread can stall on a busy machine: a wait for an answer it
// gives lasts seconds. An answer later than the wait is taken for the next
// packet's (the answers carry no sequence), so a shorter one fails a download
// that should succeed.
BootloaderTimings quick() {
  // Times not set here, such as protEndMs, keep the defaults of BootloaderTimings; a test that
  // needs another value changes its own copy and calls useClient again.
  BootloaderTimings t;
  t.identifyMs = 200;
  t.keyPageMs = 1000;
  t.enterMs = 1000;
  t.startMs = 2000;
  t.writeMs = 2000;
  t.endMs = 2000;
  t.readBackMs = 2000;
  t.protStartMs = 2000;
  t.protWriteMs = 2000;
  t.runApplicationMs = 2000;
  t.enterBootloaderLimitMs = 5000;
  t.applicationLimitMs = 5000;
  return t;
}

// The built file goes through validateFirmwareImage, so tests download what the validator parsed,
// not the raw file. The key text spells kKey, the programming key bootloaderCard gives the card;
// with another key on the card the start is refused.
FirmwareImage plainImage(size_t payload = 4096, const std::string& revision = "5A101.2.15") {
  bxtest::PlainImageSpec spec;
  spec.revisionText = revision;
  spec.keyText = "1234ABCD";
  spec.payloadSize = payload;
  FirmwareImage image;
  std::string error;
  EXPECT_TRUE(
      validateFirmwareImage(bxtest::plainFirmwareImage(spec, builtInFirmwareKeys()).file, image, &error))
      << error;
  return image;
}

// The payload size in the header is set equal to the real one. The key id matches the cards that
// the successful protected downloads run on. In the resulting image.data, 160 bytes stand ahead of
// the payload.
FirmwareImage protectedImage(size_t payload = 4096) {
  bxtest::ProtectedImageSpec spec;
  spec.boardId = 0x5A10;
  spec.version = 0x1216;
  spec.keyId = 0xC0FFEE01;
  spec.payloadSize = spec.headerPayloadSize = static_cast<uint32_t>(payload);
  FirmwareImage image;
  std::string error;
  EXPECT_TRUE(validateFirmwareImage(bxtest::protectedFirmwareImage(spec), image, &error)) << error;
  return image;
}

// A card that is already in its bootloader, holds the key of plainImage and checks a signature in
// 50 ms. Tests change the copy before they start the card with it.
SimCardConfig bootloaderCard() {
  SimCardConfig c;
  c.bootloader = true;
  c.programming_key = kKey;
  c.restart_ms = 300;
  c.signature_ms = 50;
  return c;
}

// Pairs a simulated card with a client aimed at its port. A test calls start, then usually
// identify, because the download relies on what the client learned from the card, then runs the
// client and compares its result with the card's flash and receive counts.
class BootloaderOnSimCard : public drivertest::OnSimCard {
 protected:
  // May be called again within a test: card and client are both replaced, so nothing carries over
  // from the run before. The card comes first because the client needs its port.
  void start(const SimCardConfig& config = bootloaderCard()) {
    ASSERT_NO_FATAL_FAILURE(startCard(config));
    useClient(quick());
  }
  // Also used after start to swap in a client with other limits while the card keeps running. The
  // new client knows nothing yet of the card's state.
  void useClient(const BootloaderTimings& timings) {
    client_ = std::make_unique<BootloaderClient>("", "127.0.0.1", card_->port(), 4301, timings);
    std::string error;
    ASSERT_TRUE(client_->openSocket(error)) << error;
  }
  // Brings the client's state (read-back or not) in line with the card. The
  // card answers: the wait is long enough for a fresh card on a busy machine.
  BootloaderInfo identify() {
    BootloaderInfo info;
    EXPECT_TRUE(client_->readBootloaderInfo(info, 10000));
    return info;
  }

  std::unique_ptr<BootloaderClient> client_;
};

TEST_F(BootloaderOnSimCard, PlainDownloadWritesAndReadsBack) {
  start();
  // 4352 bytes make eight blocks of 512 and a last one of 256, hence the nine writes and nine
  // read-backs expected below. The odd size covers the short last block.
  const FirmwareImage image = plainImage(4096 + 256);
  const BootloaderInfo info = identify();
  EXPECT_TRUE(info.inBootloader);
  EXPECT_EQ(info.boardId, 0);  // this card's bootloader names no board
  std::vector<std::string> stages;
  std::string error;
  const bool ok = client_->downloadImage(
      image,
      [&](const std::string& stage, uint64_t, uint64_t) {
        // Progress is reported repeatedly within a stage, so a name is kept just when it differs
        // from the last one. Returning true lets the download go on; false cancels it.
        if (stages.empty() || stages.back() != stage) stages.push_back(stage);
        return true;
      },
      error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(flash(), image.data);
  EXPECT_EQ(stages, (std::vector<std::string>{"Starting the download", "Writing the firmware",
                                              "Checking the firmware", "Verifying the firmware"}));
  EXPECT_EQ(receivedCount(blmsg::WRITE), 9u);
  EXPECT_EQ(receivedCount(blmsg::READ_BACK), 9u);  // 256 words each
}

TEST_F(BootloaderOnSimCard, PlainDownloadRefusalsAndLosses) {
  struct Case {
    const char* what;
    // Applied before the card is built, for settings such as the programming key; the function
    // below changes the card once it runs. Either may be null.
    std::function<void(SimCardConfig&)> config;
    std::function<void(CardCore&)> card;
    // The whole message is compared. For the changed byte, 0x250 lies in the block from 0x200 to
    // 0x3FF, and the message names the start of that block.
    std::string error;  // "" succeeds
  } cases[] = {
      {"the answer to packet 3 is lost; the resend is out of order", nullptr,
       [](CardCore& c) { c.state().boot.knobs.drop_reply_of = 3; }, ""},
      {"out of order on a first send", nullptr,
       [](CardCore& c) { c.inject_answer(blmsg::WRITE, true, 120, 1); },
       "the controller refused part of the firmware: a packet arrived out of order"},
      {"a byte changed in the flash", nullptr, [](CardCore& c) { c.state().boot.knobs.corrupt_byte = 0x250; },
       "the firmware did not read back as written (near byte 0x200): update again"},
      {"silent after packet 2", nullptr, [](CardCore& c) { c.state().boot.knobs.silent_after = 2; },
       "the controller stopped answering part-way: it waits in its bootloader; update again"},
      {"another programming key", [](SimCardConfig& c) { c.programming_key = 0x0BADF00D; }, nullptr,
       "the controller refused the download: the controller refused to start: wrong programming key, empty "
       "image "
       "or bad date"},
      {"the end refused", nullptr, [](CardCore& c) { c.inject_answer(blmsg::END, true, 116, 1); },
       "the controller did not accept the firmware: the written image's checksum does not match"},
      {"the end unanswered, read-back good", nullptr,
       [](CardCore& c) { c.state().boot.knobs.drop_end_reply = true; },
       "the firmware is written and reads back correctly, but the controller did not confirm the end of the "
       "download: update again"},
  };
  // A fresh card and client per case keep a knob or an unused injected answer from reaching the
  // next one. The first two cases differ in one point: an out-of-order refusal of a resend shows
  // that the lost answer's packet had arrived, so the download goes on, while the same refusal of
  // a first send is an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimCardConfig config = bootloaderCard();
    if (c.config) c.config(config);
    start(config);
    if (c.card) card_->modify(c.card);
    identify();
    std::string error;
    const bool ok = client_->downloadPlain(plainImage(), nullptr, error);
    EXPECT_EQ(ok, c.error.empty());
    EXPECT_EQ(error, c.error);
  }
}

// The card's word20 value makes identify report noReadBack, and the client then skips the
// verifying stage. The zero READ_BACK count proves it was skipped, not merely passed.
TEST_F(BootloaderOnSimCard, NewerBootloaderIsNotReadBack) {
  SimCardConfig config = bootloaderCard();
  config.word20 = 0x301;
  start(config);
  EXPECT_TRUE(identify().noReadBack);
  std::string error;
  ASSERT_TRUE(client_->downloadPlain(plainImage(), nullptr, error)) << error;
  EXPECT_EQ(receivedCount(blmsg::READ_BACK), 0u);

  // Without the end confirmed, nothing vouches for the image.
  card_->modify([](CardCore& c) { c.inject_answer(blmsg::END, false, 0, 1); });
  // Compare the unanswered end in the cases above: there a good read-back let the message say the
  // firmware is written. Here no such check exists, so the message makes no such claim.
  EXPECT_FALSE(client_->downloadPlain(plainImage(), nullptr, error));
  EXPECT_EQ(error, "the controller did not confirm the end of the download: update again");
}

TEST_F(BootloaderOnSimCard, ReadBackRefusedAtTheStartOnlyMeansNoReadBack) {
  // 0 is before the first block is read back, 512 after one block of 256 words. A refusal at 0 is
  // taken as a card without read-back and the download succeeds; once a block has been read, a
  // refusal is a failure.
  for (const uint64_t refusedAt : {0u, 512u}) {
    SCOPED_TRACE(refusedAt);
    start();
    identify();
    std::string error;
    const bool ok = client_->downloadPlain(
        plainImage(),
        [&](const std::string& stage, uint64_t done, uint64_t) {
          // The refusal is injected from inside the progress call, which comes before the
          // read-back request for that offset, so it meets exactly that request. The stage text
          // must match the client's wording, or nothing is injected.
          if (stage == "Verifying the firmware" && done == refusedAt)
            card_->modify([](CardCore& c) { c.inject_answer(blmsg::READ_BACK, true, 150, 1); });
          return true;
        },
        error);
    if (refusedAt == 0) {
      EXPECT_TRUE(ok) << error;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, "reading the firmware back was refused: read-back at an odd address");
    }
  }
}

TEST_F(BootloaderOnSimCard, ProtectedDownloadWaitsForTheSignature) {
  SimCardConfig config = bootloaderCard();
  config.key_page = true;
  config.key_id = 0xC0FFEE01;
  config.word20 = 0x301;
  // Long enough for the wait to show in signatureMs. The lower bound of 1400 allows for small
  // timing differences, and the upper one leaves a busy machine plenty of time.
  config.signature_ms = 1500;
  config.bootloader_reports_board = true;
  start(config);
  const FirmwareImage image = protectedImage(4096 + 100);
  const BootloaderInfo info = identify();
  EXPECT_TRUE(info.hasKeyPage);
  EXPECT_EQ(info.keyId, 0xC0FFEE01u);
  EXPECT_EQ(info.boardId, 0x5A10);
  // An empty text means the image fits the card; the board id must therefore be reported by the
  // bootloader and agree with the image's.
  EXPECT_EQ(checkImageFits(info, image), "");
  std::string error;
  ASSERT_TRUE(client_->downloadImage(image, nullptr, error)) << error;
  EXPECT_GE(client_->signatureMs(), 1400);
  EXPECT_LT(client_->signatureMs(), 10000);
  // The 160 bytes ahead of the payload are not written to the flash, so the comparison starts
  // behind them.
  EXPECT_EQ(flash(), std::vector<uint8_t>(image.data.begin() + 160, image.data.end()));

  FirmwareImage changed = image;
  // One bit changes in payload byte 77 while the first 160 bytes stay as they were. The start is
  // still accepted and the refusal comes from the signature check at the end.
  changed.data[160 + 77] ^= 1;
  EXPECT_FALSE(client_->downloadImage(changed, nullptr, error));
  EXPECT_EQ(
      error,
      "the controller refused the firmware: the signature check failed: not signed by Ferrowyn, or changed "
      "on the way");
}

TEST_F(BootloaderOnSimCard, ProtectedStartRefusals) {
  SimCardConfig config = bootloaderCard();
  config.key_page = true;
  // One off from the key id in protectedImage. The card refuses at the start, so the count below
  // must show that no data packet followed.
  config.key_id = 0xC0FFEE02;
  start(config);
  identify();
  std::string error;
  EXPECT_FALSE(client_->downloadProtected(protectedImage(), nullptr, error));
  EXPECT_EQ(error, "the controller refused the download: the image was made for another controller key");
  EXPECT_EQ(receivedCount(blmsg::PROT_WRITE), 0u);
}

// Walks the whole cycle: application, bootloader, download, application. The card starts outside
// its bootloader, unlike in the other download tests.
TEST_F(BootloaderOnSimCard, IntoTheBootloaderAndBack) {
  SimCardConfig config = bootloaderCard();
  config.bootloader = false;
  start(config);
  BootloaderInfo info;
  std::string error;
  ASSERT_TRUE(client_->restartIntoBootloader(info, nullptr, error)) << error;
  EXPECT_TRUE(info.inBootloader);
  EXPECT_EQ(receivedCount(blmsg::ENTER_BOOTLOADER), 1u);
  // Already there: nothing more is sent.
  ASSERT_TRUE(client_->restartIntoBootloader(info, nullptr, error)) << error;
  EXPECT_EQ(receivedCount(blmsg::ENTER_BOOTLOADER), 1u);

  const FirmwareImage image = plainImage();
  ASSERT_TRUE(client_->downloadImage(image, nullptr, error)) << error;
  EXPECT_TRUE(client_->restartIntoApplication());
  // The card needs 300 ms to restart, so the client has to keep asking. The info it fills in must
  // then show the version of the image just written.
  ASSERT_TRUE(client_->waitForApplication(info, 5000, nullptr));
  EXPECT_FALSE(info.inBootloader);
  EXPECT_EQ(info.firmware, image.version);
  EXPECT_EQ(info.line, 1);
}

TEST_F(BootloaderOnSimCard, CardThatNeverEntersAndCancels) {
  SimCardConfig config = bootloaderCard();
  config.bootloader = false;
  start(config);
  card_->modify([](CardCore& c) { c.state().boot.knobs.never_enter = true; });
  // Cuts the limit from 5000 ms to 1000 so that the expected failure comes soon. The limits are
  // given at construction, which is why the client is made anew.
  BootloaderTimings t = quick();
  t.enterBootloaderLimitMs = 1000;
  useClient(t);
  BootloaderInfo info;
  std::string error;
  EXPECT_FALSE(client_->restartIntoBootloader(info, nullptr, error));
  EXPECT_EQ(error, "the controller did not restart into its bootloader (nothing was changed)");

  int calls = 0;
  // The callback answers true twice and false on its third call. The wait must end as cancelled,
  // not with the time-out message above.
  EXPECT_FALSE(client_->restartIntoBootloader(
      info, [&](const std::string&, uint64_t, uint64_t) { return ++calls < 3; }, error));
  EXPECT_EQ(error, "cancelled");
}

TEST_F(BootloaderOnSimCard, AbortEndsTheSignatureWaitAtOnce) {
  SimCardConfig config = bootloaderCard();
  config.key_page = true;
  config.key_id = 0xC0FFEE01;
  // The card's 60 s and the client's 30 s limit are both far beyond the one second allowed below,
  // so a quick end can come from the abort alone.
  config.signature_ms = 60000;
  start(config);
  BootloaderTimings t = quick();
  t.protEndMs = 30000;
  useClient(t);
  std::atomic<bool> stop{false};
  client_->setAbort([&] { return stop.load(); });
  identify();
  std::string error;
  int64_t askedAt = 0;
  std::thread stopper;
  const bool ok = client_->downloadProtected(
      protectedImage(),
      [&](const std::string& stage, uint64_t, uint64_t) {
        if (stage == "Checking the firmware's signature") {
          // Started once the signature stage is reported, with 200 ms for the client to settle
          // into its wait. The stage must be reported once: assigning to a std::thread that is
          // still joinable ends the process.
          stopper = std::thread([&] {
            bx::platform::sleep_ms(200);
            // Written before stop is set and read after the join, so this plain integer needs no
            // lock.
            askedAt = bx::platform::monotonic_ns();
            stop = true;
          });
        }
        return true;
      },
      error);
  // Taken before the join, so that the time spent joining does not count against the abort.
  const int64_t endedAt = bx::platform::monotonic_ns();
  // Fails here if the signature stage was not reached and no thread was started.
  ASSERT_TRUE(stopper.joinable());
  stopper.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "cancelled");
  EXPECT_LT(endedAt - askedAt, 1'000'000'000);
}

// The simulated card and the driver keep their own copies of these values. If one side changed
// alone, the two could still be built but would no longer understand each other, so the copies are
// compared here.
TEST(BootloaderConstants, SimulatedCardSharesTheDriversDefaults) {
  const ProtocolConstants defaults;
  EXPECT_EQ(defaults.bootloaderPort, bx::simcard::kCardPort);
  EXPECT_EQ(defaults.bootloaderGuard, bx::simcard::kDefaultBootloaderGuard);
  EXPECT_EQ(SimCardConfig{}.bootloader_guard, defaults.bootloaderGuard);
  EXPECT_EQ(bx::simcard::unscramble_table(), defaults.firmwareKeys.unscrambleTable);
  for (const uint16_t board : {0x5E70, 0x5A50, 0x5B20, 0x5A10})
    EXPECT_EQ(bx::simcard::built_in_programming_key(board),
              builtInProgrammingKey(board, defaults.firmwareKeys))
        << board;
  // The card sums the checksum its own way.
  const FirmwareImage image = plainImage();
  EXPECT_EQ(bx::simcard::plain_checksum(image.data.data(), image.data.size()), image.checksum);
}

// A peer whose every answer the test writes; it can also send from a second
// loopback address.
class ScriptedPeer {
 public:
  using Script = std::function<void(ScriptedPeer&, const bx::platform::UdpPeer& from)>;
  // Both sockets are bound before the thread starts, so port() is valid as soon as the object
  // exists. Port 0 lets the system pick a free one. The script runs on the peer's thread.
  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    EXPECT_TRUE(main_.open("127.0.0.1", 0));
    EXPECT_TRUE(other_.open("127.0.0.2", 0));
    thread_ = std::thread([this] {
      uint8_t buffer[2048];
      // The receive waits 20 ms at most, so the loop sees stop_ soon after it is set. A wait
      // without a datagram does not run the script.
      while (!stop_) {
        bx::platform::UdpPeer from;
        if (main_.recv_from(buffer, sizeof buffer, 20, &from) > 0) script_(*this, from);
      }
    });
  }
  // The thread uses the sockets and the script, so it has to be joined before those members are
  // destroyed.
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return main_.local().port; }
  void send(bool fromOther, std::vector<uint8_t> bytes, const bx::platform::UdpPeer& to) {
    (fromOther ? other_ : main_).send_to(bytes.data(), bytes.size(), to);
  }

 private:
  Script script_;
  bx::platform::UdpSocket main_, other_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Fields are written where the size has room for them: with 11 bytes the magic and id are right
// but the version, board and line are absent. That makes length the sole reason to drop such a
// reply.
std::vector<uint8_t> identifyReply(uint32_t magic, uint32_t id, uint16_t board, size_t size = 32) {
  std::vector<uint8_t> r(size, 0);
  if (size >= 8) {
    putU32(r.data(), magic);
    putU32(r.data() + 4, id);
  }
  if (size >= 32) {
    putU16(r.data() + 12, 0x1101);
    putU16(r.data() + 14, board);
    r[31] = 1;
  }
  return r;
}

// The acceptable reply is sent last, behind four that must be passed over. Their different board
// ids make a wrongly taken one show in the failure message.
TEST(BootloaderClientReplies, OnlyTheCardsOwnAnswerCounts) {
  const uint32_t answer = blmsg::IDENTIFY | REPLY_BIT;
  ScriptedPeer peer([&](ScriptedPeer& p, const bx::platform::UdpPeer& from) {
    p.send(true, identifyReply(FRAME_MAGIC, answer, 0x1111), from);               // another address
    p.send(false, identifyReply(FRAME_MAGIC, 0x9092 | REPLY_BIT, 0x2222), from);  // another id
    p.send(false, identifyReply(0xAA4321BC, answer, 0x3333), from);               // a foreign magic
    p.send(false, identifyReply(FRAME_MAGIC, answer, 0x4444, 11), from);          // too short
    p.send(false, identifyReply(0, answer, 0x5A10), from);                        // magic 0 counts
  });
  BootloaderClient client("", "127.0.0.1", peer.port(), 4301, quick());
  std::string error;
  ASSERT_TRUE(client.openSocket(error)) << error;
  BootloaderInfo info;
  ASSERT_TRUE(client.readBootloaderInfo(info, 2000));
  EXPECT_EQ(info.boardId, 0x5A10);
  EXPECT_EQ(info.firmware, 0x1101);
  EXPECT_EQ(info.line, 1);
  EXPECT_FALSE(info.inBootloader);
}

// Replies that do not count must not end a try early or be returned as an answer; request gives 0
// once its tries are used up.
TEST(BootloaderClientReplies, IgnoredAnswersEndInTheTimeOut) {
  ScriptedPeer peer([&](ScriptedPeer& p, const bx::platform::UdpPeer& from) {
    p.send(true, identifyReply(FRAME_MAGIC, blmsg::IDENTIFY | REPLY_BIT, 0x1111), from);
    p.send(false, identifyReply(FRAME_MAGIC, blmsg::IDENTIFY | REPLY_BIT, 0x4444, 11), from);
  });
  BootloaderClient client("", "127.0.0.1", peer.port(), 4301, quick());
  std::string error;
  ASSERT_TRUE(client.openSocket(error)) << error;
  uint8_t identify[12] = {};
  putHeader(identify, blmsg::IDENTIFY);
  const int64_t start = bx::platform::monotonic_ns();
  // Two tries of 300 ms make 600 ms; the check below asks for 590 to allow for rounding. If an
  // ignored reply ended a try, the total would fall far short.
  EXPECT_EQ(client.request(identify, sizeof identify, blmsg::IDENTIFY, 300, 2), 0);
  // Both tries waited their time out (deadlines are kept in whole milliseconds).
  EXPECT_GE(bx::platform::monotonic_ns() - start, 590'000'000);
}

}  // namespace
}  // namespace bxtarvik
