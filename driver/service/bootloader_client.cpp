/*
 * Updates a controller's firmware over UDP by talking to its bootloader. The steps build on each
 * other: open the socket, bring the card into its bootloader and read its info, compare that with
 * the image, download, then start the application and wait for it. Exchanges go through request(),
 * which leaves the accepted answer in reply_ for lastReply() and the reply readers, so an answer
 * must be read before the next request. An abort is latched in aborted_, which tells cancellation
 * from silence when request() returns 0. The free functions at the end judge replies and images
 * without touching the socket.
 */
#include "service/bootloader_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/clock.h"

namespace bxtarvik {
namespace {

// Upper limit of one socket wait, so that request() polls for an abort at least this often during
// a long timeout.
constexpr int kReplySliceMs = 100;
constexpr size_t kBlock = 512;
constexpr uint16_t kBoardQ420 = 0x5B20;
constexpr uint16_t kBoardQ410 = 0x5B10;

const char* const kCancelled = "cancelled";
// Used inside the write loops, where blocks may already have been sent and the card has no
// complete image.
const char* const kCancelledPartWay =
    "cancelled part-way: the controller waits in its bootloader; update again";
const char* const kStoppedPartWay =
    "the controller stopped answering part-way: it waits in its bootloader; update again";
const char* const kEndNotConfirmed = "the controller did not confirm the end of the download: update again";

// An empty callback means carry on; a callback that returns false cancels the step. That answer
// does not set aborted_, so callers test both.
bool ask(const FirmwareProgress& progress, const char* stage, uint64_t done, uint64_t total) {
  return !progress || progress(stage, done, total);
}

// A refusal of a protected message: the error bit, or a nonzero code without it.
bool protectedRefusal(const BootloaderReply& reply, int64_t& code) {
  if (!reply.errorBit && reply.code == 0) return false;
  // An error bit with code 0 becomes -1, which bootloaderErrorText turns into its general text.
  // Without a refusal, code keeps its old value.
  code = reply.errorBit && reply.code == 0 ? -1 : static_cast<int64_t>(reply.code);
  return true;
}

// The format must take exactly one unsigned argument; text beyond 95 characters is cut off.
std::string hexText(const char* format, unsigned value) {
  char text[96];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

BootloaderClient::BootloaderClient(std::string adapter, std::string address, uint16_t port, uint32_t guard,
                                   BootloaderTimings timings, bx::platform::Clock& clock)
    : clock_(clock),
      adapter_(std::move(adapter)),
      address_(std::move(address)),
      port_(port),
      guard_(guard),
      timings_(timings) {}

// Does nothing when the socket is already open. request() does not open it, so this has to succeed
// before the first exchange.
bool BootloaderClient::openSocket(std::string& error) {
  if (socket_.isOpen()) return true;
  if (socket_.open(adapter_, 0)) return true;
  error = "cannot open a network socket on " + (adapter_.empty() ? std::string("any adapter") : adapter_);
  return false;
}

// Once the abort callback has returned true the answer stays true and the callback is not asked
// again, so each caller up the chain sees the same cancellation.
bool BootloaderClient::waitAborted() {
  if (!aborted_ && abort_ && abort_()) aborted_ = true;
  return aborted_;
}

// Sends the message up to tries times and waits up to timeoutMs after each send. Returns the
// length of the accepted reply, or 0 for silence, an abort or a closed socket; callers look at
// aborted_ to tell them apart. After 0, reply_ and replyLength_ do not describe a valid answer.
int BootloaderClient::request(const uint8_t* bytes, size_t length, uint32_t id, int timeoutMs, int tries) {
  for (int t = 0; t < tries; ++t) {
    if (waitAborted()) return 0;
    // Replies are matched by message id, not by sequence number, so a late answer to an earlier
    // block would pass for the answer to this one if it were left in the queue.
    socket_.drain();
    // A failed send uses up one try without waiting.
    if (!socket_.sendTo(bytes, length, address_, port_)) continue;
    const int64_t deadline = clock_.nowMs() + timeoutMs;
    for (;;) {
      if (waitAborted()) return 0;
      const int64_t left = deadline - clock_.nowMs();
      if (left <= 0) break;
      UdpPeer from;
      // A timeout of 250 ms is waited out in slices of 100, 100 and 50 ms.
      const int64_t slice = std::clamp<int64_t>(left, 1, kReplySliceMs);
      const int64_t sliceEnd = clock_.nowNs() + slice * 1'000'000;
      const int n = socket_.recvFrom(reply_, sizeof reply_, static_cast<int>(slice), &from);
      // The socket's wait is the time that passed; a clock that moves only
      // when asked to is moved to the slice's end (the real one is past it).
      if (n == 0 && clock_.nowNs() < sliceEnd) clock_.sleepUntilNs(sliceEnd);
      if (n < 0 && !socket_.isOpen()) return 0;
      // A packet from another sender or with another id is dropped and the wait goes on to the
      // same deadline, so stray traffic cannot extend it.
      if (n > 0 && acceptsReply(reply_, n, from.address_text(), address_, id)) {
        replyLength_ = static_cast<size_t>(n);
        return n;
      }
    }
  }
  return 0;
}

// Meaningful only after request() returned more than 0. The decoder's result can be ignored
// because acceptsReply() already decoded these same bytes.
BootloaderReply BootloaderClient::lastReply() const {
  BootloaderReply head;
  decodeBootloaderReply(reply_, replyLength_, head);
  return head;
}

// True means that the card answered, in its application or its bootloader, so callers must also
// test inBootloader. info is reset first and holds nothing from an earlier card or poll.
bool BootloaderClient::readBootloaderInfo(BootloaderInfo& info, int timeoutMs) {
  info = BootloaderInfo{};
  uint8_t identify[kBootloaderShortRequestBytes];
  encodeBootloaderRequest(identify, blmsg::IDENTIFY);
  const int length = request(identify, sizeof identify, blmsg::IDENTIFY, timeoutMs, 1);
  if (!readIdentifyReply(reply_, static_cast<size_t>(length), info)) return false;
  if (!info.inBootloader) return true;
  // Kept for downloadPlain(), which skips the read-back when it is set, so this has to run in the
  // bootloader before a plain download.
  noReadBack_ = info.noReadBack;
  uint8_t keyPage[kBootloaderShortRequestBytes];
  encodeBootloaderRequest(keyPage, blmsg::KEY_PAGE);
  const int pageLength = request(keyPage, sizeof keyPage, blmsg::KEY_PAGE, timings_.keyPageMs, 2);
  // The result is ignored on purpose: a bootloader that gives no usable key page has still
  // identified itself. This must follow readIdentifyReply(), whose version decides protectedOnly.
  readKeyPageReply(reply_, static_cast<size_t>(pageLength), info);
  return true;
}

// Returns at once if the card is already in its bootloader. Otherwise it asks for the restart and
// polls until the bootloader itself answers; an answer from the application still running keeps
// the loop going.
bool BootloaderClient::restartIntoBootloader(BootloaderInfo& info, const FirmwareProgress& progress,
                                             std::string& error) {
  const char* stage = "Restarting the controller into its bootloader";
  if (!ask(progress, stage, 0, 0) || waitAborted()) {
    error = kCancelled;
    return false;
  }
  if (readBootloaderInfo(info, timings_.identifyMs) && info.inBootloader) return true;
  uint8_t enter[kBootloaderShortRequestBytes];
  encodeBootloaderRequest(enter, blmsg::ENTER_BOOTLOADER);
  // The card may restart before it answers: the reply does not matter.
  request(enter, sizeof enter, blmsg::ENTER_BOOTLOADER, timings_.enterMs, 3);
  const int64_t end = clock_.nowMs() + timings_.enterBootloaderLimitMs;
  while (clock_.nowMs() < end) {
    if (!ask(progress, stage, 0, 0) || waitAborted()) {
      error = kCancelled;
      return false;
    }
    if (readBootloaderInfo(info, timings_.identifyMs) && info.inBootloader) return true;
  }
  // An abort during the last poll ends the loop just as the time limit does, so it is checked
  // again to report the right reason.
  if (waitAborted()) {
    error = kCancelled;
    return false;
  }
  error = "the controller did not restart into its bootloader (nothing was changed)";
  return false;
}

bool BootloaderClient::downloadImage(const FirmwareImage& image, const FirmwareProgress& progress,
                                     std::string& error) {
  if (image.kind == FirmwareImage::kPlain) return downloadPlain(image, progress, error);
  if (image.kind == FirmwareImage::kProtected) return downloadProtected(image, progress, error);
  error = "not a firmware image";
  return false;
}

// Announces the image, writes it in numbered 512-byte blocks, sends the end message and then
// compares the flash with the image by reading it back. Success needs a confirmed end, and also a
// matching read-back where the bootloader offers one.
bool BootloaderClient::downloadPlain(const FirmwareImage& image, const FirmwareProgress& progress,
                                     std::string& error) {
  const std::vector<uint8_t>& data = image.data;
  const uint64_t total = data.size();
  // The start message and the read-back count 16-bit words, so 1300 bytes are 650 words.
  const uint32_t words = static_cast<uint32_t>(total / 2);
  if (!ask(progress, "Starting the download", 0, 0) || waitAborted()) {
    error = kCancelled;
    return false;
  }
  uint8_t start[kBootloaderStartBytes];
  encodeBootloaderStart(start, {image.programmingKey, words, image.checksum, image.buildDay});
  if (request(start, sizeof start, blmsg::START, timings_.startMs, 3) == 0) {
    error = aborted_ ? kCancelled : "no reply to the start of the download";
    return false;
  }
  if (const BootloaderReply head = lastReply(); head.errorBit) {
    error = "the controller refused the download: " + bootloaderErrorText(head.code);
    return false;
  }

  uint8_t packet[kBootloaderBlockHeadBytes + kBlock];
  uint32_t sequence = 1;
  for (uint64_t offset = 0; offset < total; offset += kBlock, ++sequence) {
    if (!ask(progress, "Writing the firmware", offset, total) || waitAborted()) {
      error = kCancelledPartWay;
      return false;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, total - offset));
    // The whole packet is sent for each block, so it is refilled to keep the previous block's
    // bytes out of a short last one. With 1300 bytes the last block carries 276 and leaves 236
    // bytes of 0xFF.
    std::memset(packet, 0xFF, sizeof packet);
    encodeBootloaderBlock(packet, blmsg::WRITE, sequence, data.data() + offset, n);
    // The tries are counted here instead of inside request(), because code 120 may be ignored only
    // when an earlier send of this same block went unanswered. On a first send it is a real
    // refusal.
    int unanswered = 0;
    int length = 0;
    while (unanswered < 5) {
      length = request(packet, sizeof packet, blmsg::WRITE, timings_.writeMs, 1);
      if (length > 0 || aborted_) break;
      ++unanswered;
    }
    if (aborted_) {
      error = kCancelledPartWay;
      return false;
    }
    if (length == 0) {
      error = kStoppedPartWay;
      return false;
    }
    if (const BootloaderReply head = lastReply(); head.errorBit) {
      const uint32_t code = head.code;
      // An earlier send got through and only its answer was lost.
      if (code == 120 && unanswered > 0) continue;
      error = "the controller refused part of the firmware: " + bootloaderErrorText(code);
      return false;
    }
  }

  if (!ask(progress, "Checking the firmware", total, total) || waitAborted()) {
    error = kCancelled;
    return false;
  }
  uint8_t end[kBootloaderEndBytes];
  encodeBootloaderEnd(end, image.version);
  // Silence is not yet a failure: the read-back still runs, so that the final message can say
  // whether the flash holds the right data.
  const bool confirmed = request(end, sizeof end, blmsg::END, timings_.endMs, 1) > 0;
  if (aborted_) {
    error = kCancelled;
    return false;
  }
  // lastReply() may be read only when the end was confirmed; otherwise it would not be the answer
  // to this message.
  if (confirmed && lastReply().errorBit) {
    error = "the controller did not accept the firmware: " + bootloaderErrorText(lastReply().code);
    return false;
  }
  // Without a read-back the answer to the end message is the only proof of success.
  if (noReadBack_) {
    if (confirmed) return true;
    error = kEndNotConfirmed;
    return false;
  }

  uint8_t read[kBootloaderReadBackBytes];
  // w counts words, so 256 of them are one 512-byte block; 650 words are read as 256, 256 and 138.
  for (uint32_t w = 0; w < words; w += 256) {
    if (!ask(progress, "Verifying the firmware", 2ull * w, total) || waitAborted()) {
      error = kCancelled;
      return false;
    }
    const uint32_t count = std::min<uint32_t>(256, words - w);
    encodeBootloaderReadBack(read, w, count);
    const int length = request(read, sizeof read, blmsg::READ_BACK, timings_.readBackMs, 3);
    if (length == 0) {
      error = aborted_ ? kCancelled : "no reply while reading the firmware back";
      return false;
    }
    const ReadBackCheck check = checkReadBackReply(reply_, static_cast<size_t>(length), w, count, data);
    // The bootloader turned the first read-back down as unsupported, so the outcome rests on the
    // end message, as with noReadBack_.
    if (check.cannotReadBack) {
      if (confirmed) return true;
      error = kEndNotConfirmed;
      return false;
    }
    if (!check.matches) {
      error = check.error;
      return false;
    }
  }
  if (confirmed) return true;
  error =
      "the firmware is written and reads back correctly, but the controller did not confirm the end of the "
      "download: update again";
  return false;
}

// The image's header travels in the start message and only the payload goes out in blocks. There
// is no read-back: the card checks the signature at the end, and its answer decides.
bool BootloaderClient::downloadProtected(const FirmwareImage& image, const FirmwareProgress& progress,
                                         std::string& error) {
  const std::vector<uint8_t>& data = image.data;
  // Guards the subtraction below, which would wrap around for data shorter than the header.
  if (data.size() < kFirmwareHeaderSize) {
    error = "not a firmware image";
    return false;
  }
  const uint8_t* payload = data.data() + kFirmwareHeaderSize;
  const uint64_t total = data.size() - kFirmwareHeaderSize;
  if (!ask(progress, "Starting the download", 0, 0) || waitAborted()) {
    error = kCancelled;
    return false;
  }
  uint8_t start[kBootloaderProtStartHeadBytes + kFirmwareHeaderSize];
  encodeBootloaderProtStart(start, data.data(), kFirmwareHeaderSize);
  if (request(start, sizeof start, blmsg::PROT_START, timings_.protStartMs, 3) == 0) {
    error = aborted_ ? kCancelled : "no reply to the start of the download";
    return false;
  }
  int64_t code = 0;
  if (protectedRefusal(lastReply(), code)) {
    error = "the controller refused the download: " + bootloaderErrorText(code);
    return false;
  }

  uint8_t packet[kBootloaderBlockHeadBytes + kBlock];
  uint32_t sequence = 1;
  for (uint64_t offset = 0; offset < total; offset += kBlock, ++sequence) {
    if (!ask(progress, "Writing the firmware", offset, total) || waitAborted()) {
      error = kCancelledPartWay;
      return false;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, total - offset));
    encodeBootloaderBlock(packet, blmsg::PROT_WRITE, sequence, payload + offset, n);
    // Unlike the plain download, a short last block is sent at its real length: a payload of 1300
    // bytes ends with a block of 276 and no filler.
    if (request(packet, kBootloaderBlockHeadBytes + n, blmsg::PROT_WRITE, timings_.protWriteMs, 5) == 0) {
      error = aborted_ ? kCancelledPartWay : kStoppedPartWay;
      return false;
    }
    if (protectedRefusal(lastReply(), code)) {
      error = "the controller refused part of the firmware: " + bootloaderErrorText(code);
      return false;
    }
  }

  if (!ask(progress, "Checking the firmware's signature", total, total) || waitAborted()) {
    error = kCancelled;
    return false;
  }
  uint8_t end[kBootloaderShortRequestBytes];
  encodeBootloaderRequest(end, blmsg::PROT_END);
  const int64_t sent = clock_.nowMs();
  const int length = request(end, sizeof end, blmsg::PROT_END, timings_.protEndMs, 1);
  // The time from sending to the answer, or to giving up, so it is set on failure too.
  signatureMs_ = static_cast<int>(clock_.nowMs() - sent);
  if (aborted_) {
    error = kCancelled;
    return false;
  }
  if (length == 0) {
    error = "no reply to the end of the download: the controller waits in its bootloader; update again";
    return false;
  }
  if (protectedRefusal(lastReply(), code)) {
    error = "the controller refused the firmware: " + bootloaderErrorText(code);
    return false;
  }
  return true;
}

// True means only that the card answered the message; waitForApplication() finds out whether the
// application came up.
bool BootloaderClient::restartIntoApplication() {
  uint8_t run[kBootloaderRunApplicationBytes];
  encodeBootloaderRunApplication(run, guard_);
  return request(run, sizeof run, blmsg::RUN_APPLICATION, timings_.runApplicationMs, 3) > 0;
}

// An answer from the bootloader does not count, so polling goes on until the application replies.
// The limit is checked between polls, so the last one can run past timeoutMs.
bool BootloaderClient::waitForApplication(BootloaderInfo& info, int timeoutMs,
                                          const FirmwareProgress& progress) {
  const int64_t end = clock_.nowMs() + timeoutMs;
  while (clock_.nowMs() < end) {
    if (!ask(progress, "Waiting for the controller to start", 0, 0) || waitAborted()) return false;
    if (readBootloaderInfo(info, timings_.identifyMs) && !info.inBootloader) return true;
  }
  return false;
}

// The sender is compared as text, so address must be written the way the socket reports it. A
// reply with the error bit passes too, because callers need to see refusals. The negative length
// is rejected before the cast would make it huge.
bool acceptsReply(const uint8_t* data, int length, const std::string& sender, const std::string& address,
                  uint32_t id) {
  if (length < 0 || sender != address) return false;
  BootloaderReply head;
  return decodeBootloaderReply(data, static_cast<size_t>(length), head) && head.magicOk && head.base == id;
}

// On false, info is left as it was; on true it is replaced completely, which also clears any key
// page fields.
bool readIdentifyReply(const uint8_t* data, size_t length, BootloaderInfo& info) {
  if (data == nullptr || length < kBootloaderIdentifyBytes) return false;
  const IdentifyReply reply = parseIdentifyReply(data, length, std::string());
  info = BootloaderInfo{};
  info.answered = true;
  info.inBootloader = reply.bootloader;
  info.firmware = reply.firmware;
  info.boardId = reply.boardId;
  info.serial = reply.serial;
  info.bootloaderVersion = reply.word20;
  if (info.inBootloader) {
    // Version 0x300 still allows a read-back, 0x301 and later do not.
    info.noReadBack = info.bootloaderVersion >= 0x301;
  } else {
    info.line = reply.generation;
  }
  return true;
}

bool readKeyPageReply(const uint8_t* data, size_t length, BootloaderInfo& info) {
  KeyPageReply reply;
  if (!decodeKeyPageReply(data, length, reply)) return false;
  info.hasKeyPage = reply.hasKeyPage;
  info.keyId = reply.keyId;
  // Depends on the version already stored by readIdentifyReply(). With a key page, 0x300 gives
  // true and 0x301 gives false.
  info.protectedOnly = info.hasKeyPage && info.bootloaderVersion < 0x301;
  return true;
}

// Gives one of three outcomes: matches, cannotReadBack, or an error text. word and count are in
// 16-bit words, while the image is addressed in bytes.
ReadBackCheck checkReadBackReply(const uint8_t* data, size_t length, uint32_t word, uint32_t count,
                                 const std::vector<uint8_t>& image) {
  ReadBackCheck check;
  BootloaderReply head;
  if (!decodeBootloaderReply(data, length, head)) {
    check.error = "a short reply while reading the firmware back";
    return check;
  }
  if (head.errorBit) {
    // Code 150 stands for an odd address, which word 0 cannot be, so here it is taken to mean that
    // no read-back is offered. At a later word it is an ordinary error.
    if (head.code == 150 && word == 0) {
      check.cannotReadBack = true;
    } else {
      check.error = "reading the firmware back was refused: " + bootloaderErrorText(head.code);
    }
    return check;
  }
  const size_t bytes = 2 * static_cast<size_t>(count);
  if (length < kReadBackDataOffset + bytes) {
    check.error = "a short reply while reading the firmware back";
    return check;
  }
  // The range test comes first so that memcmp cannot run past the image; 2ull keeps the offset in
  // 64 bits. The text below names the start of the block, not the differing byte: word 256 gives
  // 0x200.
  if (2ull * word + bytes > image.size() ||
      std::memcmp(data + kReadBackDataOffset, image.data() + 2ull * word, bytes) != 0) {
    check.error =
        hexText("the firmware did not read back as written (near byte 0x%X): update again", 2u * word);
    return check;
  }
  check.matches = true;
  return check;
}

// An empty string means the image fits. info should come from a fresh readBootloaderInfo(), since
// a default one names no board and is turned down.
std::string checkImageFits(const BootloaderInfo& info, const FirmwareImage& image) {
  if (image.kind == FirmwareImage::kNone) return "not a firmware image";
  // Only the bootloader's own answer counts: one that names no board may be
  // another card now at the address, so it is given no image.
  const uint16_t card = info.boardId;
  // The exception works one way: a kBoardQ420 image is accepted on a kBoardQ410 card, but not the
  // reverse.
  const bool sameBoard = image.boardId == card || (image.boardId == kBoardQ420 && card == kBoardQ410);
  if (!sameBoard) {
    char text[96];
    std::snprintf(text, sizeof text, "the file is for board %04X, this controller is board %04X",
                  static_cast<unsigned>(image.boardId), static_cast<unsigned>(card));
    return text;
  }
  if (!info.inBootloader) return "the controller is not in its bootloader";
  if (image.kind == FirmwareImage::kProtected) {
    if (!info.hasKeyPage) return "this controller's bootloader cannot take protected firmware";
    // Checked before the download starts, so an image for another key is turned down before a
    // block is written.
    if (info.keyId != image.keyId) return "the protected firmware was made for another controller key";
  } else if (info.protectedOnly) {
    return "this controller takes protected firmware only";
  }
  return {};
}

// Takes a signed 64-bit code so that the -1 from protectedRefusal() fits; that and unlisted codes
// get the general text.
std::string bootloaderErrorText(int64_t code) {
  switch (code) {
    case 110:
      return "the controller refused to start: wrong programming key, empty image or bad date";
    case 111:
      return "the controller is busy programming its FPGA";
    case 112:
    case 22025:
      return "data arrived without a good start";
    case 114:
      return "a packet was too big";
    case 115:
      return "the controller's EEPROM did not keep the image size and checksum";
    case 116:
      return "the written image's checksum does not match";
    case 117:
      return "fewer or more bytes arrived than announced";
    case 119:
    case 22028:
      return "a flash row did not read back as written";
    case 120:
      return "a packet arrived out of order";
    case 150:
      return "read-back at an odd address";
    case 151:
      return "read-back longer than a packet";
    case 22017:
      return "the controller has no key page (blank or damaged)";
    case 22018:
      return "not a protected image";
    case 22019:
      return "the image is for another board";
    case 22020:
      return "the image was made for another controller key";
    case 22021:
      return "the image size is wrong";
    case 22022:
      return "fewer or more bytes arrived than the image header says";
    case 22023:
      return "the signature check failed: not signed by Ferrowyn, or changed on the way";
    case 22026:
      return "this controller takes protected firmware only";
    case 22027:
      return "reading the flash back is refused on a protected controller";
    default:
      return "bootloader error";
  }
}

}  // namespace bxtarvik
