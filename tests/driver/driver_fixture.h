#pragma once
// A machine set up as a host sets one up: a temporary profile, planner and
// interpreter from it, the driver started for the planner, and the shut-down
// in the host's order. The driver is either the module loaded with dlopen (the
// host's view) or the driver components linked into the test (so a test can
// look at the controller behind the exports).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bx_driver.h"
#include "bxcore/bxcore.h"
#include "support/temp_dir.h"

namespace drivertest {

// A profile: a metric three-axis mill (motors 0-2 on X, Y, Z, 1000 counts per
// unit) whose "tarvik" section talks to 127.0.0.1 without discovery, with
// extra members inserted into "tarvik" and at the top level.
std::string profileText(const std::string& tarvikExtra = "", const std::string& topExtra = "");

// The "tarvik" members that link profileText's mill to a card on loopback at
// port, with its FIFO poll and link time-out; afterPort follows the port.
std::string cardLinkMembers(uint16_t port, int fifoPollMs, int linkTimeoutMs,
                            const std::string& afterPort = "");

// A "tarvik" axis record: the motor as the card's step output of the same
// number, its position read back from the card (input source 3), plus extra
// members.
std::string axisRecord(int motor, const std::string& extra = "");

// "axes" with the records of the mill's motors 0-2 and their extras, then
// moreRecords (each starting with ", ").
std::string millAxes(const std::string& m0 = "", const std::string& m1 = "", const std::string& m2 = "",
                     const std::string& moreRecords = "");

// A planner made from the profile file at path as a host makes it (its
// limits, motor map and axis settings), for a test that runs a controller of
// its own; nullptr, with a failure added, where the profile is refused.
BxTP* plannerFromProfile(const std::string& path);

// The driver's entry points, bound by name from the module or taken from the
// linked components.
struct DriverApi {
  bx_driver_text_fn name = nullptr;
  bx_driver_text_fn version = nullptr;
  bx_driver_start_fn start = nullptr;
  bx_driver_stop_fn stop = nullptr;
  bx_driver_stop_tp_fn stopTp = nullptr;
  bx_driver_on_signal_fn onSignal = nullptr;
  bx_driver_on_signal_tp_fn onSignalTp = nullptr;
  int (*detectedBoard)(char*, int) = nullptr;
  BxTP* (*activeTp)() = nullptr;
  int (*clearEncoder)(BxTP*, int) = nullptr;
  int (*readEvents)(BxTP*, ScopeEvent*, int) = nullptr;
};

// The module, loaded once per test process and kept (a host unloads it only
// after every controller stopped).
const DriverApi& moduleApi();
// The components linked into the test.
const DriverApi& linkedApi();

class Machine {
 public:
  // Writes the profile into a fresh folder, points ProgramData there and
  // refuses a profile that could reach beyond loopback.
  explicit Machine(const std::string& profile, const DriverApi& api = moduleApi());
  ~Machine();

  // The host's start-up; the driver starts last.
  void start();
  // The host's shut-down: abort, disable, stop the driver, then interpreter
  // and planner. Safe to call twice.
  void shutdown();

  BxTP* tp() const { return tp_; }
  BxIO* io() const { return io_; }
  BxInterp* interp() const { return interp_; }
  const DriverApi& api() const { return api_; }
  const std::string& profile() const { return profile_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  double diag(const std::string& key) const;
  bool hasDiag(const std::string& key) const;
  std::string diagText(const std::string& key) const;
  // Entries of the "log." ring published so far, oldest first: {sequence,
  // level, code, message}.
  struct RingEntry {
    int64_t sequence;
    int level;
    int code;
    std::string message;
  };
  std::vector<RingEntry> ring() const;
  bool ringHas(int code, const std::string& text = "") const;
  // The daily log files, oldest day first.
  std::string dailyLog() const;

 private:
  bxtest::TempDir dir_;
  const DriverApi& api_;
  std::string profile_;
  BxTP* tp_ = nullptr;
  BxInterp* interp_ = nullptr;
  BxIO* io_ = nullptr;
  bool started_ = false;
};

// Polls cond every 2 ms until it holds or seconds pass (generous: tests run
// under sanitizers on busy machines).
bool waitFor(const std::function<bool()>& cond, double seconds = 15.0);

// Number of threads of this process.
int threadCount();

}  // namespace drivertest
