#pragma once
// The process-wide registry of controllers, one per planner, under one mutex.
// Controllers are held by shared ownership: a signal applied on a snapshot
// taken under the mutex never meets a destroyed controller. The mutex is held
// only to read or change the map and while a new controller is constructed;
// never while one is started, stopped, destroyed or signalled.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/driver_config.h"

class BxTP;

namespace bxtarvik {

class BxTarvikController;
class FirmwareUpdater;
class PidTuner;
class ThcControl;

// The planner's controller, created (under the mutex) when absent; an existing
// one is returned and config is dropped.
std::shared_ptr<BxTarvikController> registerController(BxTP* planner, DriverConfig config);
// Registers the planner's controller as above and starts it.
void startController(BxTP* planner, DriverConfig config);
// Removes the planner's controller and destroys it outside the mutex (the
// caller waits for its stop). Nothing without one.
void stopController(BxTP* planner);
void stopAllControllers();
std::shared_ptr<BxTarvikController> findController(BxTP* planner);
// Hands a driver signal to the planner's controller (nothing without one), or
// to every registered controller; the signal is applied outside the mutex.
void signalController(BxTP* planner, int signal, uint64_t arg);
void signalAllControllers(int signal, uint64_t arg);
// Leaves a request to zero the encoder for the planner's stream worker; false
// without a controller.
bool requestEncoderZero(BxTP* planner, int encoder);
// The firmware updater of the planner's controller, sharing its ownership;
// null without one.
std::shared_ptr<FirmwareUpdater> findFirmwareUpdater(BxTP* planner);
// The THC of the planner's controller, sharing its ownership; null without one.
std::shared_ptr<ThcControl> findThc(BxTP* planner);
// The tuner of the planner's controller, sharing its ownership; null without one.
std::shared_ptr<PidTuner> findPidTuner(BxTP* planner);
BxTP* firstActiveTp();
std::string detectedBoardName();

}  // namespace bxtarvik
