#pragma once
// The firmware images that come with the driver: the folder "firmware" beside
// the driver module (or the folder a setting names), its valid images, and
// the image offered for a board.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/firmware_image.h"

namespace bxtarvik {

// The configured folder when not empty; otherwise "firmware" beside the
// loaded driver module, or an empty text when the module's path is unknown.
std::string firmwareFolder(const std::string& configuredFolder = {});

// Every valid image of the folder: the "*.bin" files, then the "*.bxb" files
// (extensions in any case), each group in byte order of the names. Invalid
// files are skipped silently; an empty or missing folder gives none.
std::vector<FirmwareImage> scanFirmwareFiles(const std::string& folder,
                                             const FirmwareKeys& keys = builtInFirmwareKeys());

// The images of the firmware folder, scanned once per controller and only
// read afterwards. Its owner guards it with the firmware job's mutex: scan()
// takes that mutex itself; every other member is called with it held.
class BundledFirmware {
 public:
  // Scans the folder once: the files are read without the lock, the result
  // stored under it; then, unlocked, logLine gets one "bundled firmware: "
  // line per image (for the log file only). Later calls do nothing.
  void scan(std::mutex& jobMutex, const std::string& folder,
            const std::function<std::string(const FirmwareImage&)>& describe,
            const std::function<void(const std::string&)>& logLine,
            const FirmwareKeys& keys = builtInFirmwareKeys());

  bool scanned() const { return scanned_; }
  const std::string& folder() const { return folder_; }
  const std::vector<FirmwareImage>& images() const { return images_; }

  // The image offered for a board: line 1 beats line 0, then a strictly
  // higher version; on a tie the image listed first. Null when none fits.
  const FirmwareImage* pick(uint16_t boardId) const;

 private:
  bool scanned_ = false;  // guarded by the job mutex, like the rest
  std::string folder_;
  std::vector<FirmwareImage> images_;
};

}  // namespace bxtarvik
