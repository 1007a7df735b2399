// The public interface as a C++ program sees it: every record offset, and the
// library's dynamic symbols, which are exactly the functions the header
// declares.

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "brennix_sdk.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// These checks run at compile time, so a field that moves stops the build instead of failing a
// test. The reserved fields are pinned like the others: reserved0 at 36 lies between
// referenced_mask at 32 and machine_pos at 40. Since each offset depends on what precedes it, a
// changed size shows up at the next field, and sizeof catches a change in the last one.
static_assert(offsetof(BxSdkStatus, state) == 4 && offsetof(BxSdkStatus, enabled) == 8 &&
              offsetof(BxSdkStatus, is_armed) == 12 && offsetof(BxSdkStatus, connected) == 16 &&
              offsetof(BxSdkStatus, estop_active) == 20 && offsetof(BxSdkStatus, fault_active) == 24 &&
              offsetof(BxSdkStatus, is_homing) == 28 && offsetof(BxSdkStatus, referenced_mask) == 32 &&
              offsetof(BxSdkStatus, reserved0) == 36 && offsetof(BxSdkStatus, machine_pos) == 40 &&
              offsetof(BxSdkStatus, work_pos) == 88 && offsetof(BxSdkStatus, feed_rate) == 136 &&
              offsetof(BxSdkStatus, spindle_rpm_cmd) == 144 && offsetof(BxSdkStatus, spindle_rpm) == 152 &&
              offsetof(BxSdkStatus, laser_power_pct) == 160 && offsetof(BxSdkStatus, run_id) == 168 &&
              offsetof(BxSdkStatus, lines_sent) == 172 && offsetof(BxSdkStatus, lines_queued) == 176 &&
              offsetof(BxSdkStatus, current_line) == 180 && offsetof(BxSdkStatus, stream_open) == 184 &&
              offsetof(BxSdkStatus, run_ended) == 188 && offsetof(BxSdkStatus, run_result) == 192 &&
              offsetof(BxSdkStatus, reserved1) == 196 && offsetof(BxSdkStatus, reserved2) == 200 &&
              offsetof(BxSdkStatus, messages_pending) == 204 && sizeof(BxSdkStatus) == 208);
// From counts_per_unit on, the fields sit 8 bytes apart, from 16 to 56, and the record ends at 64.
static_assert(offsetof(BxSdkAxisInfo, configured) == 4 && offsetof(BxSdkAxisInfo, referenced) == 8 &&
              offsetof(BxSdkAxisInfo, counts_per_unit) == 16 && offsetof(BxSdkAxisInfo, resolution) == 24 &&
              offsetof(BxSdkAxisInfo, max_velocity) == 32 && offsetof(BxSdkAxisInfo, max_accel) == 40 &&
              offsetof(BxSdkAxisInfo, min_limit) == 48 && offsetof(BxSdkAxisInfo, max_limit) == 56 &&
              sizeof(BxSdkAxisInfo) == 64);
// The gaps here fix the room for each text: board has 32 bytes (32 to 64), device_ip 48 (64 to
// 112) and driver_name 64 (112 to 176). Resizing one would shift all that follow it.
static_assert(offsetof(BxSdkControllerInfo, connected) == 4 && offsetof(BxSdkControllerInfo, hw_id) == 8 &&
              offsetof(BxSdkControllerInfo, serial) == 12 && offsetof(BxSdkControllerInfo, fpga) == 16 &&
              offsetof(BxSdkControllerInfo, firmware) == 24 && offsetof(BxSdkControllerInfo, board) == 32 &&
              offsetof(BxSdkControllerInfo, device_ip) == 64 && offsetof(BxSdkControllerInfo, driver_name) == 112 &&
              offsetof(BxSdkControllerInfo, driver_version) == 176 &&
              offsetof(BxSdkControllerInfo, core_version) == 208 && sizeof(BxSdkControllerInfo) == 240);
static_assert(offsetof(BxSdkCallbacks, on_state) == 8 && offsetof(BxSdkCallbacks, on_message) == 16 &&
              offsetof(BxSdkCallbacks, on_line) == 24 && offsetof(BxSdkCallbacks, on_run_done) == 32 &&
              sizeof(BxSdkCallbacks) == 40);
static_assert(offsetof(BxSdkBoard, ip) == 4 && offsetof(BxSdkBoard, serial) == 20 &&
              offsetof(BxSdkBoard, board_id) == 24 && offsetof(BxSdkBoard, firmware) == 32 &&
              offsetof(BxSdkBoard, fpga) == 40 && offsetof(BxSdkBoard, board_name) == 44 &&
              offsetof(BxSdkBoard, board_known) == 76 && offsetof(BxSdkBoard, bootloader) == 80 &&
              offsetof(BxSdkBoard, duplicate_ip) == 84 && offsetof(BxSdkBoard, in_use) == 88 &&
              offsetof(BxSdkBoard, in_use_by) == 92 && sizeof(BxSdkBoard) == 160);

// The cast matters because isalnum is undefined for negative values, which a plain char can hold.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The names declared with the export marker in the header.
std::set<std::string> declared() {
  const std::string text = bxtest::read_file(BX_SDK_HEADER);
  std::set<std::string> names;
  const std::string marker = "BX_SDK_API ";
  for (size_t pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos + 1)) {
    // A declaration therefore counts only when the marker starts its line.
    if (pos > 0 && text[pos - 1] != '\n') continue;  // the macro's own definition
    // The name is read backwards from the first parenthesis, so the return type needs no parsing.
    // In "BX_SDK_API int bx_sdk_stop(" the end settles just before the parenthesis and the
    // beginning moves back to the space after int, leaving bx_sdk_stop.
    const size_t open = text.find('(', pos);
    size_t end = open;
    while (end > pos && !is_name_char(text[end - 1])) --end;
    size_t begin = end;
    while (begin > pos && is_name_char(text[begin - 1])) --begin;
    names.insert(text.substr(begin, end - begin));
  }
  return names;
}

// Lists the symbols the built library defines in its dynamic table; --defined-only leaves out
// those it merely imports. The listing goes through a file in a temporary folder, which has to
// outlive the read below.
std::set<std::string> exported() {
  bxtest::TempDir dir;
  const fs::path listing = dir.path() / "symbols.txt";
  const std::string command = std::string("\"") + BX_NM + "\" -D --defined-only \"" + BX_SDK_SO_PATH + "\" > \"" +
                              listing.string() + "\"";
  // EXPECT is used because a fatal ASSERT cannot appear in a function that returns a value.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::set<std::string> names;
  std::istringstream lines(bxtest::read_file(listing));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, symbol;
    // The type letter is read but not filtered on, so exported data would appear in the set as
    // well as functions. Lines with fewer than three fields are skipped.
    if (fields >> address >> type >> symbol) names.insert(symbol);
  }
  return names;
}

TEST(SdkPublicInterface, TheLibraryExportsExactlyTheDeclaredFunctions) {
  const std::set<std::string> header = declared();
  // Two known names are looked for first, since two empty sets would compare equal and the test
  // would pass without checking anything.
  EXPECT_TRUE(header.count("bx_sdk_open") && header.count("bx_sdk_pop_message")) << header.size();
  EXPECT_EQ(exported(), header);
}

}  // namespace
