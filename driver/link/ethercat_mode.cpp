/*
 * Keeps the EtherCAT mode off: start only logs the reason, and the other calls publish or write
 * zeros.
 */
#include "link/ethercat_mode.h"

#include <cstring>
#include <filesystem>

#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"

namespace bxtarvik {

void EtherCatMode::start() {
  std::string folder = ".";
  if (planner_ != nullptr) {
    const std::string profile = bxAPI_tp_config_path(planner_);
    const size_t slash = profile.find_last_of("/\\");
    if (slash != std::string::npos) folder = profile.substr(0, slash);
  }
  const std::string file = folder + "/EtherCAT.config";
  std::error_code ec;
  // The size is asked for only once the file exists. A failed size query does not throw but yields
  // a huge value, so the file counts as present.
  if (!std::filesystem::exists(file, ec) || std::filesystem::file_size(file, ec) == 0) {
    log_(0, 0, "EtherCAT mode disabled (no " + file + ")");
  } else {
    log_(0, 0,
         "EtherCAT mode disabled (no EtherCAT operation in this driver build; " + file + " is not read)");
  }
}

void EtherCatMode::registerIo(BxIO* io) {
  bxAPI_io_diag_set(io, "ecat.enabled", 0);
  bxAPI_io_diag_set(io, "ecat.devices", 0);
}

int EtherCatMode::appendOutputBlocks(uint8_t* packet, int length, int /*limit*/) {
  // Touches bytes 70 to 75 whatever length says, so the packet needs at least 76 bytes.
  std::memset(packet + 70, 0, 2);
  std::memset(packet + 72, 0, 4);
  return length;
}

}  // namespace bxtarvik
