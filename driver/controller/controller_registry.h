#pragma once
// The process-wide registry of controllers, one per planner, under one mutex.
// Controllers are held by shared ownership: a signal applied on a snapshot
// taken under the mutex never meets a destroyed controller. The mutex is held
// only to read or change the map and while a new controller is constructed;
// never while one is started, stopped, destroyed or signalled.

#include <memory>
#include <string>
#include <vector>

#include "link/driver_config.h"

class BxTP;

namespace bxtarvik {

class BxTarvikController;
class FirmwareUpdater;
class ThcControl;

// The planner's controller, created (under the mutex) when absent; an existing
// one is returned and config is dropped.
std::shared_ptr<BxTarvikController> registerController(BxTP* planner, DriverConfig config);
// Removes the planner's controller and destroys it outside the mutex (the
// caller waits for its stop). Nothing without one.
void stopController(BxTP* planner);
void stopAllControllers();
std::shared_ptr<BxTarvikController> findController(BxTP* planner);
// The firmware updater of the planner's controller, sharing its ownership;
// null without one.
std::shared_ptr<FirmwareUpdater> findFirmwareUpdater(BxTP* planner);
// The THC of the planner's controller, sharing its ownership; null without one.
std::shared_ptr<ThcControl> findThc(BxTP* planner);
// Every registered controller, in the map's order.
std::vector<std::shared_ptr<BxTarvikController>> controllerSnapshot();
BxTP* firstActiveTp();
std::string detectedBoardName();

}  // namespace bxtarvik
