#pragma once
// The motor channels of the configuration download planned apart from
// sending them: the profile's records, the card's counts, the board and the
// planner's motor roles in; the records the card gets and the reports to log
// out. No card, log or planner is reached from here, so a table of records
// tests it; the controller sends and logs what it says.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bxcore/planner_settings.h"
#include "link/card_info.h"
#include "link/driver_config.h"
#include "link/motor_record.h"

namespace bxtarvik {

// The planner's role of each motor by number: 0 unused, 1 axis motor,
// 2 aux motor. The planner maps motors 0 to kBxMotorCount - 1 only: a motor
// number from the profile beyond them has no role, and sizes nothing.
struct MotorRoles {
  std::array<int, kBxMotorCount> byMotor{};
  int of(int motor) const {
    return motor >= 0 && motor < kBxMotorCount ? byMotor[static_cast<size_t>(motor)] : 0;
  }
};

struct DownloadReport {
  int level = 0;  // a LogLevel
  int code = 0;
  std::string text;
  bool quiet = false;
};

struct MotorDownloadPlan {
  // The analog laser's channel is past the card's DACs: the laser is off.
  bool laserDisabled = false;
  std::vector<DownloadReport> checks;   // logged before anything is sent
  std::vector<MotorRecord> records;     // the channels in range, as the card gets them
  std::vector<DownloadReport> reports;  // logged once the download went out
};

// A record as the card gets it: a motor nothing drives, or whose channel the
// card lacks, goes out as unused.
MotorRecord motorRecordToSend(const MotorRecord& record, int role, uint16_t boardId, const CardInfo& card);

MotorDownloadPlan planMotorDownload(const DriverConfig& config, const CardInfo& card, uint16_t boardId,
                                    const MotorRoles& roles);

}  // namespace bxtarvik
