/*
 * Builds a controller and stream worker that can be fed datagrams by hand. One constructor leaves
 * them unconnected. The other loads an optional probe binding into the planner, brings the
 * controller online against a scripted card on loopback, then takes it offline and closes its
 * socket. After that, dispatch hands datagrams straight to the rig's worker, and the accessors
 * read back what the worker and the controller hold.
 */
#include "dispatch_rig.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bxcore/settings_loaders.h"
#include "controller/controller.h"
#include "controller/stream_worker.h"
#include "driver/connect_steps.h"
#include "driver/scripted_card.h"
#include "support/temp_dir.h"

namespace bxtarvik {
namespace {

// ProgramData (where the card's lock file goes) points elsewhere while it
// lives; the value before comes back after.
class ProgramDataFolder {
 public:
  explicit ProgramDataFolder(const std::string& folder) {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* before = std::getenv("ProgramData")) before_ = before;
    setenv("ProgramData", folder.c_str(), 1);
  }
  ~ProgramDataFolder() {
    if (before_)
      setenv("ProgramData", before_->c_str(), 1);
    else
      unsetenv("ProgramData");
  }
  ProgramDataFolder(const ProgramDataFolder&) = delete;
  ProgramDataFolder& operator=(const ProgramDataFolder&) = delete;

 private:
  // Empty means the variable was not set, so the destructor removes it instead of leaving an empty
  // value.
  std::optional<std::string> before_;
};

DriverConfig loopbackConfig(uint16_t cardPort) {
  DriverConfig config;
  config.discovery = false;
  config.adapterIp = "127.0.0.1";
  config.deviceIp = "127.0.0.1";
  config.devicePort = cardPort;
  return config;
}

}  // namespace

struct DispatchRig::Parts {
  Parts(BxTP* planner, const DriverConfig& config) : controller(planner, config) {}
  BxTarvikController controller;
  // Declared after controller because it is built from it; destruction runs in reverse, so the
  // worker goes first.
  StreamWorker worker{controller, 8};
};

DispatchRig::DispatchRig(BxTP* planner) : parts_(std::make_unique<Parts>(planner, DriverConfig{})) {}

DispatchRig::DispatchRig(BxTP* planner, const RigCard& card) {
  bxtest::TempDir dir;
  if (card.probeInput >= 0) {
    char pin[16];
    // Two digits at least: input 5 becomes "DI.05".
    std::snprintf(pin, sizeof pin, "DI.%02d", card.probeInput);
    const std::string profile =
        dir.write("bindings.json", std::string("{ \"io\": [ { \"signal\": \"Probe\", \"device\": \"R56\", "
                                               "\"pin\": \"") +
                                       pin + "\" } ] }")
            .string();
    bxAPI_tp_load_io_bindings_json(profile, planner);
  }
  drivertest::ScriptedCard peer;
  peer.motorCount = card.motors;
  peer.encoderCount = 0;
  peer.dacCount = 0;
  peer.stepgenCount = 0;
  parts_ = std::make_unique<Parts>(planner, loopbackConfig(peer.port()));
  BxTarvikController& controller = parts_->controller;
  {
    // Declared after dir, so the variable is restored before the temporary folder goes.
    const ProgramDataFolder folder((dir.path() / "programdata").string());
    // The connection configures the worker it is given: a worker of its own,
    // so the rig's stays as built.
    StreamWorker connecting(controller, 8);
    if (!drivertest::stepUntilOnline(controller, connecting)) {
      std::fprintf(stderr, "dispatch rig: the controller did not come online\n");
      std::abort();
    }
    // Checked while online: the bound input must come back as the same number, or the targets
    // would run with another probe input than they asked for.
    if (card.probeInput >= 0 && controller.probeInputWord(0) != card.probeInput) {
      std::fprintf(stderr, "dispatch rig: the probe binding gave input word 0x%04X\n",
                   controller.probeInputWord(0));
      std::abort();
    }
    controller.handleOffline("rig set up", true);
    // Released while the temporary folder still exists.
    controller.lock().release();
  }
  // Nothing the handlers send reaches anyone.
  controller.cardSocket().close();
}

// Defined here because unique_ptr needs the complete Parts to delete it.
DispatchRig::~DispatchRig() = default;

void DispatchRig::dispatch(const uint8_t* datagram, size_t length) {
  parts_->worker.dispatch(datagram, length);
}
ProbeLatch& DispatchRig::probeLatch() { return parts_->controller.probeLatch(); }
int32_t DispatchRig::fifoVectors() const { return parts_->worker.fifoVectors(); }
double DispatchRig::actualPosition(int motor) const { return parts_->worker.actualPosition(motor); }

}  // namespace bxtarvik
