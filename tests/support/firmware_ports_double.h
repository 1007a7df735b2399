#pragma once
// The firmware updater's ports without a controller: the settings and the
// connection's state are fields the test sets; the log, the published offers
// and the calls that take the connection down and up again are recorded.
// Header only.

#include <atomic>
#include <string>
#include <vector>

#include "link/driver_config.h"
#include "platform/clock.h"
#include "service/firmware_ports.h"

namespace bxtest {

struct FirmwareLogLine {
  int level = 0;
  int code = 0;
  std::string text;
  bool quiet = false;
};

class FirmwarePortsDouble final : public bxtarvik::FirmwarePorts {
 public:
  explicit FirmwarePortsDouble(bx::platform::Clock& clock = bx::platform::systemClock()) : clock_(clock) {}

  bx::platform::Clock& clock() const override { return clock_; }
  const bxtarvik::DriverConfig& config() const override { return settings; }
  void log(int level, int code, const std::string& text, bool quiet) override {
    lines.push_back({level, code, text, quiet});
  }
  void publishOffer(const bxtarvik::FirmwareOfferNote& note) override { offers.push_back(note); }
  bool armed() const override { return driveArmed; }
  bool online() const override { return cardOnline; }
  uint16_t sessionBoard() const override { return board; }
  bool stopping() const override { return stopRequested.load(); }
  void goOffline() override {
    if (!cardOnline) return;
    cardOnline = false;
    ++wentOffline;
  }
  void connectAgain() override { ++connectsAgain; }

  bool hasLine(int code, const std::string& text) const {
    for (const FirmwareLogLine& l : lines)
      if (l.code == code && l.text == text) return true;
    return false;
  }

  bxtarvik::DriverConfig settings;
  bool driveArmed = false;
  bool cardOnline = false;
  uint16_t board = 0;
  std::atomic<bool> stopRequested{false};
  std::vector<FirmwareLogLine> lines;
  std::vector<bxtarvik::FirmwareOfferNote> offers;
  int wentOffline = 0;
  int connectsAgain = 0;

 private:
  bx::platform::Clock& clock_;
};

}  // namespace bxtest
