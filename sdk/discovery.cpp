// Listing the controllers that answer on the local networks, before any
// machine is opened. The card driver does the search; it is loaded once per
// process for its discovery entry point alone and never unloaded, apart from
// the driver modules that open machines load. The SDK adds what only it
// knows: which controllers this program has open, and which answers share an
// address.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brennix_sdk.h"
#include "bx_driver.h"
#include "platform/dynamic_library.h"
#include "sdk/api_edge.h"
#include "sdk/board_files.h"
#include "sdk/errors.h"
#include "sdk/process_state.h"

using namespace bx::sdk;

namespace {

constexpr int kMaxBoards = 64;
constexpr int kDefaultTimeoutMs = 500;
constexpr const char* kDiscoveryModule = "tarvik_driver.so";

using DiscoverFn = decltype(&bx_tarvik_discover);

struct DiscoveryState {
  std::mutex mutex;                                // guards module
  bx::platform::DynamicLibrary* module = nullptr;  // loaded once, never closed
};

DiscoveryState& discovery_state() {
  static auto* state = new DiscoveryState;
  return *state;
}

// The driver's discovery entry point, or null with the sentence in why.
DiscoverFn load_discovery_driver(std::string& why) {
  DiscoveryState& s = discovery_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.module == nullptr) {
    const std::string path = find_driver_file(kDiscoveryModule);
    if (path.empty()) {
      why = std::string(kDiscoveryModule) + " is not in the \"drivers\" folder beside libbrennix_sdk.so.";
      return nullptr;
    }
    auto module = std::make_unique<bx::platform::DynamicLibrary>();
    if (!module->open(path)) {
      why = std::string(kDiscoveryModule) + " failed to load (" + module->error() + ").";
      return nullptr;  // the next search tries again
    }
    s.module = module.release();
  }
  auto discover = reinterpret_cast<DiscoverFn>(s.module->symbol("bx_tarvik_discover"));
  if (discover == nullptr) {
    why = std::string(kDiscoveryModule) +
          " is too old to search the network. Use the drivers from the same SDK package.";
  }
  return discover;
}

// The two-digit number of a BCD byte.
unsigned bcd_byte(unsigned b) { return 10 * ((b >> 4) & 0xF) + (b & 0xF); }

// A BCD firmware word as a number: 0x0123 is 1.23; from 0x1000 three parts,
// 0x1101 is 1.1.01, that is 1.101.
double firmware_version_number(uint32_t word) {
  const unsigned w = word & 0xFFFF;
  if (w < 0x1000) return ((w >> 8) & 0xF) + bcd_byte(w & 0xFF) / 100.0;
  return ((w >> 12) & 0xF) + ((w >> 8) & 0xF) / 10.0 + bcd_byte(w & 0xFF) / 1000.0;
}

// The text of a fixed-size field, up to its first NUL.
std::string field_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

void fill_board(BxSdkBoard& out, const DiscoveredBoard& in, bool duplicate) {
  std::memset(&out, 0, sizeof out);
  out.size = sizeof(BxSdkBoard);
  const std::string ip = field_text(in.address, sizeof in.address);
  copy_out_string(ip, out.ip, sizeof out.ip);
  out.serial = in.serial;
  out.board_id = in.boardId;
  out.firmware = firmware_version_number(in.firmware);
  out.fpga = in.fpga;
  copy_out_string(field_text(in.boardName, sizeof in.boardName), out.board_name, sizeof out.board_name);
  out.board_known = in.boardKnown != 0 ? 1 : 0;
  out.bootloader = in.bootloader != 0 ? 1 : 0;
  out.duplicate_ip = duplicate ? 1 : 0;
  const bool open_here = ip_is_open(ip);
  out.in_use = open_here || in.inUse != 0 ? 1 : 0;
  const std::string owner = open_here ? std::string("this program") : field_text(in.owner, sizeof in.owner);
  copy_out_string(owner, out.in_use_by, sizeof out.in_use_by);
}

}  // namespace

extern "C" {

BX_SDK_API int bx_sdk_discover(BxSdkBoard* out, int max, int timeout_ms) {
  return api_edge<int>(BX_SDK_E_ARG, [&]() -> int {
    if (max < 0 || (max > 0 && out == nullptr)) {
      return set_last_error(nullptr, BX_SDK_E_ARG, "bx_sdk_discover: out is NULL or max is negative.");
    }
    if (max > 0 && out[0].size != static_cast<int>(sizeof(BxSdkBoard))) {
      return set_last_error(nullptr, BX_SDK_E_ARG, "bx_sdk_discover: set out[0].size = sizeof(BxSdkBoard).");
    }
    std::string why;
    const DiscoverFn discover = load_discovery_driver(why);
    if (discover == nullptr) return set_last_error(nullptr, BX_SDK_E_DRIVER, why);

    std::vector<DiscoveredBoard> records(kMaxBoards);  // value-initialised: all zero
    const int found = discover(records.data(), kMaxBoards, timeout_ms > 0 ? timeout_ms : kDefaultTimeoutMs);
    const int count = std::clamp(found, 0, kMaxBoards);

    const int filled = std::min(count, max);
    for (int i = 0; i < filled; ++i) {
      const std::string ip = field_text(records[i].address, sizeof records[i].address);
      bool duplicate = false;
      for (int k = 0; k < count && !duplicate; ++k) {
        duplicate = k != i && field_text(records[k].address, sizeof records[k].address) == ip;
      }
      fill_board(out[i], records[i], duplicate);
    }
    return count;
  });
}

}  // extern "C"
