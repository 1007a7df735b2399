/*
 * Test doubles answer from plain fields that a test sets, and note some of the calls they get. The
 * bench's log sink gathers entries under a mutex, from which tests read copies.
 */
#include "support/cycle_bench.h"

#include <algorithm>

#include "link/card_protocol.h"

namespace bxtest {

const bxtarvik::MotorRecord* MachineDouble::motorRecord(int motor) const {
  for (const bxtarvik::MotorRecord& r : motors)
    if (r.motor == motor) return &r;
  return nullptr;
}

// An index outside 0 to 3 reads 0xFFFF, the value the four fields start with.
uint16_t MachineDouble::probeInputBits(int index) const {
  return index >= 0 && index < 4 ? probeBits[index] : 0xFFFF;
}

void MachineDouble::raiseSafetyFault(int code, const std::string&) {
  faults.push_back(code);
  fault = true;
}

bool MachineDouble::sendAxisPos(int motor, float) {
  zeroedMotors.push_back(motor);
  return true;
}

uint16_t StreamDouble::motorStatusWord(int motor) const {
  return motor >= 0 && motor < 20 ? motorWords[motor] : 0;
}

double StreamDouble::actualPosition(int motor) const {
  return motor >= 0 && motor < 20 ? positions[motor] : 0.0;
}

CycleBench::CycleBench() {
  log.setSink([this](const bxtarvik::LogEntry& entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back({entry.level, entry.code, entry.text});
  });
}

// Flushes before taking the lock: the sink needs the same mutex, so waiting for the writer while
// holding it could block both.
std::vector<LogLine> CycleBench::lines() {
  log.flush();
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

bool CycleBench::logged(int code) {
  const std::vector<LogLine> all = lines();
  return std::any_of(all.begin(), all.end(), [code](const LogLine& l) { return l.code == code; });
}

}  // namespace bxtest
