/*
 * Builds the process's Modbus devices from a configuration and swaps them in as one list. A start
 * first tears down what an earlier one published, then loads the entries, drops those whose names
 * are taken, publishes the rest, resolves the catalogue's bindings and only then starts the poll
 * threads. The list and its interned texts change under the mutex at the very end, so queries see
 * either no devices or the complete new set. Stopping collects the devices under the lock but
 * joins them outside it.
 */
#include "modbus/modbus_manager.h"

#include <algorithm>

#include "io/io_catalogue.h"
#include "modbus/modbus_config.h"
#include "planner/planner.h"
#include "scripting/script_trace.h"

namespace {

constexpr size_t kConfigErrorsMax = 1023;

std::string join_lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += "\n";
    joined += lines[i];
  }
  return joined;
}

}  // namespace

// Devices report while they wind down in the destructor, so the trace slots
// must be made first (they are then destroyed after this manager).
ModbusManager::ModbusManager() { bx_trace_init(); }

// Devices stop and join their threads as they are destroyed; nothing is
// removed from any catalogue, which may be gone by now.
ModbusManager::~ModbusManager() {
  stop_all();
  std::lock_guard<std::mutex> lock(mutex);
  devices.clear();
}

ModbusManager& ModbusManager::instance() {
  static ModbusManager manager;
  return manager;
}

void ModbusManager::set_trace(ModbusTrace fn) { trace = std::move(fn); }

std::string ModbusManager::planner_config_path(BxTP* planner) {
  return planner != nullptr ? planner->config_path() : std::string();
}

void ModbusManager::trace_line(const std::string& text, bool warning) const {
  if (trace) {
    trace("modbus", text, warning);
  } else {
    modbus_default_trace("modbus", text, warning);
  }
}

int32_t ModbusManager::start(BxIO* catalogue, const std::string& configPath) {
  // Published names mean an earlier start is still in place; without them there is no device to
  // stop or remove.
  if (!publishedNames.empty()) teardown(catalogue);
  return start_from_config(catalogue, configPath);
}

int32_t ModbusManager::restart(BxIO* catalogue, const std::string& configPath) {
  teardown(catalogue);
  return start_from_config(catalogue, configPath);
}

void ModbusManager::stop_all() {
  // The plain pointers stay valid after the lock is released, because devices is emptied or
  // replaced only on the host thread that is also calling here.
  std::vector<ModbusDevice*> running;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& d : devices) running.push_back(d.get());
  }
  // Joins outside the lock: the queries keep answering while devices wind down.
  for (ModbusDevice* d : running) d->stop();
}

void ModbusManager::forget_catalogue(BxIO* catalogue) {
  // The null test matters by itself: io is null before the first start and would otherwise compare
  // equal.
  if (catalogue == nullptr || catalogue != io) return;
  stop_all();
  {
    std::lock_guard<std::mutex> lock(mutex);
    devices.clear();
  }
  // With the names and io forgotten, a later start has nothing to remove from the catalogue that
  // is going away.
  publishedNames.clear();
  io = nullptr;
}

// Our names are removed only from the catalogue they were published in: in
// another planner's catalogue the same name belongs to someone else.
void ModbusManager::teardown(BxIO* catalogue) {
  stop_all();
  {
    std::lock_guard<std::mutex> lock(mutex);
    devices.clear();
  }
  // Without a catalogue from the caller, the one of the last start is cleaned up.
  BxIO* target = catalogue != nullptr ? catalogue : io;
  if (target != nullptr) {
    if (target == io) {
      for (const std::string& name : publishedNames) target->remove_device(name);
    }
    target->resolve_bindings();
  }
  publishedNames.clear();
}

// The caller holds mutex, since this inserts into errorTexts. A text of 1500 bytes is cut to its
// first 1023, and an equal text gets the same pointer again.
const char* ModbusManager::intern_errors(const std::string& joined) {
  const std::string cut = joined.substr(0, std::min(joined.size(), kConfigErrorsMax));
  return errorTexts.insert(cut).first->c_str();
}

int32_t ModbusManager::start_from_config(BxIO* catalogue, const std::string& configPath) {
  if (catalogue == nullptr) return -1;
  if (configPath.empty()) {
    std::lock_guard<std::mutex> lock(mutex);
    // Clears the errors of an earlier start, which would otherwise still be reported.
    configErrors.store(intern_errors(""));
    return 0;
  }
  io = catalogue;
  std::vector<ModbusDeviceConfig> configs;
  std::vector<std::string> errors;
  load_modbus_devices(configPath, configs, errors);

  // The names are collected after the teardown and before publishing, so this manager's own
  // devices do not count as taken.
  std::set<std::string> taken;
  const int count = catalogue->device_count();
  for (int i = 0; i < count; ++i) taken.insert(catalogue->device_name(i));

  std::vector<std::unique_ptr<ModbusDevice>> fresh;
  for (ModbusDeviceConfig& config : configs) {
    if (taken.count(config.name) != 0) {
      errors.push_back(
          "device '" + config.name +
          "': the motion driver or a script already publishes a device by that name - rename it");
      continue;
    }
    fresh.push_back(std::make_unique<ModbusDevice>(std::move(config), catalogue, trace));
  }
  for (const std::string& e : errors) trace_line("config: " + e, true);

  // Every device is published before any is started, because publish fills in the pin pointers
  // that the poll thread uses without a lock.
  for (const auto& d : fresh) {
    d->publish();
    if (std::find(publishedNames.begin(), publishedNames.end(), d->device_name()) == publishedNames.end()) {
      publishedNames.push_back(d->device_name());
    }
  }
  catalogue->resolve_bindings();
  int32_t started = 0;
  for (const auto& d : fresh) {
    d->start();
    if (d->running()) ++started;
  }

  std::lock_guard<std::mutex> lock(mutex);
  // Names are interned under the same lock as the swap, so device_name finds a text for every
  // listed device.
  for (const auto& d : fresh) nameTexts.insert(d->device_name());
  devices = std::move(fresh);
  configErrors.store(intern_errors(join_lines(errors)));
  return started;
}

int32_t ModbusManager::device_count() const {
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<int32_t>(devices.size());
}

const char* ModbusManager::device_name(int32_t index) const {
  std::lock_guard<std::mutex> lock(mutex);
  if (index < 0 || static_cast<size_t>(index) >= devices.size()) return "";
  // Returns the interned copy, not the device's own string, which goes away with the device at the
  // next teardown.
  const auto it = nameTexts.find(devices[static_cast<size_t>(index)]->device_name());
  return it != nameTexts.end() ? it->c_str() : "";
}

int32_t ModbusManager::device_state(int32_t index) const {
  std::lock_guard<std::mutex> lock(mutex);
  if (index < 0 || static_cast<size_t>(index) >= devices.size()) return -1;
  return static_cast<int32_t>(devices[static_cast<size_t>(index)]->current_state());
}
