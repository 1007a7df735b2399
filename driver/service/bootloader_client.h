#pragma once
// The card's bootloader over UDP, on a socket of the client's own: identify
// the card, bring it into its bootloader, check that an image fits it,
// download a plain image (then read it back) or a protected one, and start
// the application again. One client serves one update job on the stream
// worker thread.
//
// Every wait is cut into slices of at most 100 ms; between slices the abort
// check (the controller stopping) may end it, so a stop never waits for the
// card. An aborted operation fails with the cancel text of its step.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/udp_socket.h"
#include "platform/clock.h"
#include "service/firmware_image.h"
#include "wire/bootloader_messages.h"

namespace bxtarvik {

// Time-outs and limits of the exchange. Tests shorten them.
struct BootloaderTimings {
  int identifyMs = 500;  // every IDENTIFY poll
  int keyPageMs = 300;
  int enterMs = 1000;
  int startMs = 1500;
  int writeMs = 2000;
  int endMs = 3000;
  int readBackMs = 1000;
  int protStartMs = 3000;
  int protWriteMs = 2000;
  int protEndMs = 30000;
  int runApplicationMs = 1000;
  int enterBootloaderLimitMs = 20000;  // from ENTER_BOOTLOADER to the bootloader answering
  int applicationLimitMs = 30000;      // from BL_RUN_APPLICATION to the application answering
};

// What one identification found; all zero before it.
struct BootloaderInfo {
  bool answered = false;
  bool inBootloader = false;
  uint16_t boardId = 0;
  uint16_t firmware = 0;  // version word of the card's application
  uint8_t line = 0;       // firmware line of the application; 0 in the bootloader
  uint16_t bootloaderVersion = 0;
  uint32_t serial = 0;
  bool hasKeyPage = false;
  uint32_t keyId = 0;
  bool protectedOnly = false;  // a key page and a bootloader before 0x301
  bool noReadBack = false;     // bootloader 0x301 or later: no read-back
};

// (stage text, done, total) -> false to cancel. Empty never cancels.
using FirmwareProgress = std::function<bool(const std::string&, uint64_t, uint64_t)>;

class BootloaderClient {
 public:
  static constexpr size_t kReplySize = 1600;

  // clock paces every wait (the job hands in its controller's).
  BootloaderClient(std::string adapter, std::string address, uint16_t port = 62095, uint32_t guard = 4301,
                   BootloaderTimings timings = {}, bx::platform::Clock& clock = bx::platform::systemClock());

  // Polled between the slices of every wait; true ends the wait.
  void setAbort(std::function<bool()> abort) { abort_ = std::move(abort); }
  bool aborted() const { return aborted_; }

  bool openSocket(std::string& error);
  // Length of the accepted reply (kept in reply()), 0 when none came.
  int request(const uint8_t* bytes, size_t length, uint32_t id, int timeoutMs, int tries);
  const uint8_t* reply() const { return reply_; }

  bool readBootloaderInfo(BootloaderInfo& info, int timeoutMs);
  bool restartIntoBootloader(BootloaderInfo& info, const FirmwareProgress& progress, std::string& error);
  bool downloadImage(const FirmwareImage& image, const FirmwareProgress& progress, std::string& error);
  bool downloadPlain(const FirmwareImage& image, const FirmwareProgress& progress, std::string& error);
  bool downloadProtected(const FirmwareImage& image, const FirmwareProgress& progress, std::string& error);
  bool restartIntoApplication();
  bool waitForApplication(BootloaderInfo& info, int timeoutMs, const FirmwareProgress& progress);

  int signatureMs() const { return signatureMs_; }
  bool noReadBack() const { return noReadBack_; }
  const BootloaderTimings& timings() const { return timings_; }

 private:
  bool waitAborted();
  int64_t nowMs() { return clock_.nowMs(); }
  // The head of the reply request() accepted last.
  BootloaderReply lastReply() const;

  bx::platform::Clock& clock_;
  std::string adapter_;
  std::string address_;
  uint16_t port_;
  uint32_t guard_;
  BootloaderTimings timings_;
  UdpSocket socket_;
  uint8_t reply_[kReplySize] = {};
  size_t replyLength_ = 0;
  int signatureMs_ = 0;
  bool noReadBack_ = false;
  bool aborted_ = false;
  std::function<bool()> abort_;
};

// The reply checks, apart from the socket (they also serve the fuzz target).
// A datagram of length bytes from sender answers request id sent to address.
bool acceptsReply(const uint8_t* data, int length, const std::string& sender, const std::string& address,
                  uint32_t id);
// Fills info from an IDENTIFY reply; false (info untouched) under 32 bytes.
bool readIdentifyReply(const uint8_t* data, size_t length, BootloaderInfo& info);
// Takes the key page from a BL_KEY_PAGE reply; false (info untouched) when
// it is under 32 bytes or refused.
bool readKeyPageReply(const uint8_t* data, size_t length, BootloaderInfo& info);
struct ReadBackCheck {
  bool matches = false;         // the block reads back as written
  bool cannotReadBack = false;  // refused with 150 at word 0: this card reads nothing back
  std::string error;            // otherwise why not
};
// A BL_READ_BACK reply for count words from word of image (the caller keeps
// word + count within the image).
ReadBackCheck checkReadBackReply(const uint8_t* data, size_t length, uint32_t word, uint32_t count,
                                 const std::vector<uint8_t>& image);

// Empty when the image fits the card the identification describes, else why
// not.
std::string checkImageFits(const BootloaderInfo& info, const FirmwareImage& image);

// The text of a bootloader refusal code; "bootloader error" for any other.
std::string bootloaderErrorText(int64_t code);

}  // namespace bxtarvik
