#pragma once
// The firmware update job: queued by a host thread, run on the stream worker
// thread while the motion stream stands still, and collected by a poll. It
// takes the controller offline, brings the card into its bootloader, picks
// the image that fits, writes and checks it, restarts the card and lets the
// connection find it again. It also keeps what the card last said about
// itself and the bundled images, which make the offer.
//
// Threads: begin, poll, info and cancel on host threads; everything else on
// the stream worker. mutex_ is a leaf, never held across file access, a
// network wait or a port call.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bx_driver.h"
#include "service/bootloader_client.h"
#include "service/firmware_folder.h"
#include "service/firmware_job.h"
#include "service/firmware_ports.h"

namespace bxtarvik {

class FirmwareUpdater {
 public:
  explicit FirmwareUpdater(FirmwarePorts& ports) : ports_(ports) {}
  FirmwareUpdater(const FirmwareUpdater&) = delete;
  FirmwareUpdater& operator=(const FirmwareUpdater&) = delete;

  // Host threads. begin is false while a job is queued or running; poll
  // gives -1 without a job, 0 while it runs, 1 once (the job is collected).
  bool begin(const std::string& path);
  int poll(FirmwareJobStatus* out);
  void info(FirmwareInfo* out);
  void cancel() { cancel_.exchange(true); }

  // Stream worker. process runs a queued job to its end (false when none was
  // queued); publishOffer scans the folder once, then publishes the offer.
  bool process();
  void publishOffer();
  void scanBundled();
  void noteCardIdentity(const CardIdentity& identity);
  CardIdentity cardIdentity() const;

  BootloaderTimings timings;  // set before the worker starts; tests shorten it

 private:
  struct Outcome {
    bool ok = false;
    std::string text;
  };
  Outcome run(const std::string& path);
  Outcome write(const FirmwareTarget& target, const std::vector<FirmwareImage>& candidates,
                bool restartAfterRefusal);
  FirmwareCandidates candidates(const std::string& path, uint16_t board);
  // The board of a card in session that never said it; 0 when it did not answer.
  uint16_t askCardBoard(const std::string& address, std::string& error);
  std::unique_ptr<BootloaderClient> makeClient(const std::string& address) const;
  void setStage(const std::string& text, uint64_t done, uint64_t total, bool hasProgress);
  bool onProgress(const std::string& text, uint64_t done, uint64_t total);
  bool finish(bool ok, const std::string& text);

  FirmwarePorts& ports_;
  std::atomic<bool> cancel_{false};
  mutable std::mutex mutex_;  // guards card_, job_ and bundled_
  CardIdentity card_;
  FirmwareJobBlock job_;
  BundledFirmware bundled_;
};

}  // namespace bxtarvik
