/*
 * Keeps one shared controller for each planner pointer and turns host calls into calls on it.
 * Start, stop and signal calls find or take out the shared pointer under the registry mutex and
 * act on the controller once the lock is released. Stopping removes the entry first, so lookups
 * made meanwhile no longer find a controller that is going down. The updater, THC and tuner are
 * handed out as pointers that keep their controller alive.
 */
#include "controller/controller_registry.h"

#include <mutex>
#include <unordered_map>

#include "controller/controller.h"
#include "link/board_catalogue.h"

namespace bxtarvik {
namespace {

struct ControllerRegistry {
  std::mutex mutex;  // the registry mutex; taken before the scope registry's
  std::unordered_map<BxTP*, std::shared_ptr<BxTarvikController>> entries;
};

// Freed when the module is unloaded (or the process ends) with no controller
// left, so a host that loads the driver per machine leaks nothing. Controllers
// still registered then are neither stopped nor destroyed: the registry stays.
struct RegistryHolder {
  ControllerRegistry* instance = new ControllerRegistry;
  ~RegistryHolder() {
    if (instance->entries.empty()) delete instance;
  }
};

ControllerRegistry& registry() {
  static RegistryHolder holder;
  return *holder.instance;
}

// Every registered controller, in the map's order.
std::vector<std::shared_ptr<BxTarvikController>> controllerSnapshot() {
  ControllerRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::shared_ptr<BxTarvikController>> all;
  for (const auto& entry : r.entries) all.push_back(entry.second);
  return all;
}

}  // namespace

std::shared_ptr<BxTarvikController> registerController(BxTP* planner, DriverConfig config) {
  ControllerRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // operator[] inserts a null pointer for an unknown planner, so one lookup serves both finding
  // and creating.
  auto& slot = r.entries[planner];
  if (!slot) slot = std::make_shared<BxTarvikController>(planner, std::move(config));
  return slot;
}

void startController(BxTP* planner, DriverConfig config) {
  registerController(planner, std::move(config))->start();
}

void stopController(BxTP* planner) {
  std::shared_ptr<BxTarvikController> controller;
  {
    ControllerRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.entries.find(planner);
    if (it == r.entries.end()) return;
    // Moved out before the erase, so dropping the entry cannot run the controller's destructor
    // under the mutex.
    controller = std::move(it->second);
    r.entries.erase(it);
  }
  // Stopped here, on the calling thread, even while a signal still holds a
  // reference to the object.
  controller->stop();
  // If a signal still holds a reference, the object lives on until that one is dropped.
  controller.reset();
}

void stopAllControllers() {
  std::vector<std::shared_ptr<BxTarvikController>> all;
  {
    ControllerRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The moved-from null pointers are cleared under the same lock, so no lookup meets one.
    for (auto& entry : r.entries) all.push_back(std::move(entry.second));
    r.entries.clear();
  }
  for (auto& controller : all) {
    controller->stop();
    controller.reset();
  }
}

std::shared_ptr<BxTarvikController> findController(BxTP* planner) {
  ControllerRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.entries.find(planner);
  return it == r.entries.end() ? nullptr : it->second;
}

void signalController(BxTP* planner, int signal, uint64_t arg) {
  if (const auto controller = findController(planner)) controller->applySignal(signal, arg);
}

void signalAllControllers(int signal, uint64_t arg) {
  for (const auto& controller : controllerSnapshot()) controller->applySignal(signal, arg);
}

bool requestEncoderZero(BxTP* planner, int encoder) {
  const std::shared_ptr<BxTarvikController> controller = findController(planner);
  if (!controller) return false;
  controller->requestEncoderZero(encoder);
  return true;
}

std::shared_ptr<FirmwareUpdater> findFirmwareUpdater(BxTP* planner) {
  const std::shared_ptr<BxTarvikController> controller = findController(planner);
  if (!controller) return nullptr;
  // Points at the updater but counts references on the controller: a caller holding only this
  // pointer keeps the whole controller from being destroyed, though not from being stopped.
  return std::shared_ptr<FirmwareUpdater>(controller, &controller->firmware());
}

std::shared_ptr<ThcControl> findThc(BxTP* planner) {
  const std::shared_ptr<BxTarvikController> controller = findController(planner);
  if (!controller) return nullptr;
  return std::shared_ptr<ThcControl>(controller, &controller->thc);
}

std::shared_ptr<PidTuner> findPidTuner(BxTP* planner) {
  const std::shared_ptr<BxTarvikController> controller = findController(planner);
  if (!controller) return nullptr;
  return std::shared_ptr<PidTuner>(controller, &controller->pidTuner());
}

// The map is unordered, so with several planners this need not be the one registered first.
BxTP* firstActiveTp() {
  ControllerRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.entries.empty() ? nullptr : r.entries.begin()->first;
}

std::string detectedBoardName() {
  ControllerRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& entry : r.entries) {
    // Asked under the registry mutex, so detectedBoard() must not call back into the registry. An
    // id of 0 counts as no board and the search goes on.
    const uint16_t id = entry.second->detectedBoard();
    if (id != 0) return boardName(id);
  }
  return {};
}

}  // namespace bxtarvik
