// Devices, points, ids and paths of the catalogue. Everything here runs under
// the catalogue lock; points leave the available list only by retirement, so
// the handles that the cycle keeps never dangle.

#include "io/io_catalogue.h"

#include <algorithm>

namespace {

// Keeps the lists of devices and points and the id table that finds a point without the catalogue
// lock. Registration updates a matching entry in place or appends a new one; removal moves entries
// to retired lists, renumbers the surviving devices and then empties the signal table. Points
// refer to their device by index, so each change to the device order must also rewrite the points.
// The id table is changed by copying it, editing the copy and publishing that whole.
bool is_builtin_name(std::string_view name) {
  return name == "core" || (name.size() >= 5 && name.substr(0, 5) == "core/");
}

// Splits "device/pin" at the last slash; false when there is none or it is the
// first or last character.
bool split_path(std::string_view path, std::string_view& device, std::string_view& pin) {
  // "a/b/c" gives device "a/b" and pin "c"; "/c" and "a/" are refused. Both views point into path,
  // so they live no longer than its text.
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size()) return false;
  device = path.substr(0, slash);
  pin = path.substr(slash + 1);
  return true;
}

}  // namespace

BxIO::BxIO() = default;
BxIO::~BxIO() = default;

int BxIO::register_device(std::string_view name, std::string_view display_name, bool force_builtin) {
  std::lock_guard<std::mutex> lock(catalogue_lock_);
  return register_device_locked(name, display_name, force_builtin);
}

// The caller holds the catalogue lock. A known name keeps its index, so handles and indices given
// out earlier still fit.
int BxIO::register_device_locked(std::string_view name, std::string_view display_name, bool force_builtin) {
  // "core/x" counts as built-in, "corex" does not.
  const bool builtin = force_builtin || is_builtin_name(name);
  for (size_t i = 0; i < devices_.size(); ++i) {
    BxIODevice& d = *devices_[i];
    if (d.name != name) continue;
    d.display_name.assign(display_name);
    if (builtin) d.builtin = true;
    return static_cast<int>(i);
  }
  auto dev = std::make_unique<BxIODevice>();
  dev->name.assign(name);
  dev->display_name.assign(display_name);
  dev->builtin = builtin;
  devices_.push_back(std::move(dev));
  return static_cast<int>(devices_.size()) - 1;
}

BxIOPoint* BxIO::register_point(int device, std::string_view pin, std::string_view description,
                                int32_t kind) {
  std::lock_guard<std::mutex> lock(catalogue_lock_);
  return register_point_locked(device, pin, description, kind);
}

BxIOPoint* BxIO::register_point_locked(int device, std::string_view pin, std::string_view description,
                                       int32_t kind) {
  if (device < 0 || device >= static_cast<int>(devices_.size())) return nullptr;
  for (const auto& p : points_) {
    if (p->device() != device || p->pin_ != pin) continue;
    p->description_.assign(description);
    p->kind_.store(kind, std::memory_order_release);
    return p.get();
  }
  // Ids start at 1 and are never reused; slot 0 never holds a point.
  auto ids = ids_.copy();
  if (ids->empty()) ids->push_back(nullptr);
  // The table never shrinks, because removal only nulls a slot; its size is therefore the next
  // unused id. With ids 1 and 2 given out, slots 0 to 2 exist and the next id is 3, even if point
  // 2 was removed.
  const auto id = static_cast<uint32_t>(ids->size());
  auto point = std::make_unique<BxIOPoint>(device, std::string(pin), std::string(description), kind, id);
  ids->push_back(point.get());
  points_.push_back(nullptr);  // room first, so a failure leaves nothing half-made
  points_.back() = std::move(point);
  BxIOPoint* made = points_.back().get();
  ids_.publish(std::move(ids));
  return made;
}

BxIOPoint* BxIO::register_register(int device, std::string_view pin, std::string_view description,
                                   bool persist) {
  std::lock_guard<std::mutex> lock(catalogue_lock_);
  BxIOPoint* p = register_point_locked(device, pin, description, kBxIORegister);
  if (p) p->persist_.store(persist, std::memory_order_release);
  return p;
}

uint32_t BxIO::reg_create(std::string_view path, std::string_view description, bool persist) {
  std::string_view group, name;
  if (!split_path(path, group, name)) return 0;
  // One lock for both steps, so the group cannot be removed in between.
  std::lock_guard<std::mutex> lock(catalogue_lock_);
  // Also resets the display name of an existing device to the group name and makes it built-in, so
  // it survives clear_available.
  const int device = register_device_locked(group, group, true);
  BxIOPoint* p = register_point_locked(device, name, description.empty() ? name : description, kBxIORegister);
  if (!p) return 0;
  p->persist_.store(persist, std::memory_order_release);
  return p->id();
}

BxIOPoint* BxIO::find_point(std::string_view device, std::string_view pin) const {
  std::lock_guard<std::mutex> lock(catalogue_lock_);
  return find_point_locked(device, pin);
}

BxIOPoint* BxIO::find_point_locked(std::string_view device, std::string_view pin) const {
  for (const auto& p : points_) {
    if (p->pin_ != pin) continue;
    const int d = p->device();
    // A point whose device index is out of range is treated as having an empty device name.
    const std::string_view dev_name =
        d >= 0 && d < static_cast<int>(devices_.size()) ? std::string_view(devices_[d]->name) : "";
    if (dev_name == device) return p.get();
  }
  return nullptr;
}

BxIOPoint* BxIO::find_point_path(std::string_view path, std::string* error) const {
  auto fail = [error](std::string text) -> BxIOPoint* {
    if (error) *error = std::move(text);
    return nullptr;
  };
  if (error) error->clear();
  if (path.empty()) return fail("empty I/O path");
  std::string_view device, pin;
  if (!split_path(path, device, pin)) return fail("I/O path must be \"device/pin\", e.g. \"R56/DI.00\"");
  // find_point takes the catalogue lock, so this method must not be called with that lock held.
  if (BxIOPoint* p = find_point(device, pin)) return p;
  return fail("no I/O pin '" + std::string(pin) + "' on device '" + std::string(device) + "'");
}

bool BxIO::remove_device(std::string_view name) {
  // Held to the end, past the catalogue lock, so that no other writer of bindings or signals gets
  // in before the signal table is emptied.
  std::lock_guard<std::mutex> bind_lock(binding_lock_);
  {
    std::lock_guard<std::mutex> lock(catalogue_lock_);
    const auto it =
        std::find_if(devices_.begin(), devices_.end(), [name](const auto& d) { return d->name == name; });
    if (it == devices_.end()) return false;
    const int removed = static_cast<int>(it - devices_.begin());

    auto ids = ids_.copy();
    // Makes room now, so that retiring the device below needs no allocation.
    retired_devices_.reserve(retired_devices_.size() + 1);
    std::deque<std::unique_ptr<BxIOPoint>> kept;
    for (auto& p : points_) {
      const int d = p->device();
      if (d == removed) {
        if (p->id() < ids->size()) (*ids)[p->id()] = nullptr;
        retired_points_.push_back(std::move(p));
        continue;
      }
      // Closes the gap left by the erased device: with device 1 removed, points on 2 move to 1 and
      // points on 3 to 2, while those on 0 stay.
      if (d > removed) p->device_.store(d - 1, std::memory_order_release);
      kept.push_back(std::move(p));
    }
    points_ = std::move(kept);
    retired_devices_.push_back(std::move(*it));
    devices_.erase(it);
    ids_.publish(std::move(ids));
  }
  // The old signal rows could still lead to retired points; signals read as unbound until the
  // bindings are resolved again.
  publish_empty_signals();
  return true;
}

void BxIO::clear_available() {
  std::lock_guard<std::mutex> bind_lock(binding_lock_);
  {
    std::lock_guard<std::mutex> lock(catalogue_lock_);
    std::vector<std::unique_ptr<BxIODevice>> kept_devices;
    // Maps old device index to new, -1 for dropped: built-in, other, built-in gives 0, -1, 1.
    std::vector<int> new_index(devices_.size(), -1);
    for (size_t i = 0; i < devices_.size(); ++i) {
      if (!devices_[i]->builtin) continue;
      new_index[i] = static_cast<int>(kept_devices.size());
      kept_devices.push_back(std::move(devices_[i]));
    }
    auto ids = ids_.copy();
    std::deque<std::unique_ptr<BxIOPoint>> kept_points;
    for (auto& p : points_) {
      const int d = p->device();
      // A point with an invalid device index is retired too.
      const int to = d >= 0 && d < static_cast<int>(new_index.size()) ? new_index[d] : -1;
      if (to < 0) {
        // Retired, not freed: the driver's or the planner's cycle may still
        // hold the handle.
        if (p->id() < ids->size()) (*ids)[p->id()] = nullptr;
        retired_points_.push_back(std::move(p));
        continue;
      }
      p->device_.store(to, std::memory_order_release);
      kept_points.push_back(std::move(p));
    }
    for (auto& d : devices_) {
      // Kept devices were moved out above and left null here, so what remains is the dropped ones.
      // Retiring them keeps name pointers from device_name valid.
      if (d) retired_devices_.push_back(std::move(d));
    }
    devices_ = std::move(kept_devices);
    points_ = std::move(kept_points);
    ids_.publish(std::move(ids));
    unbound_.clear();
  }
  publish_empty_signals();
}

int BxIO::device_count() const {
  std::lock_guard<std::mutex> lock(catalogue_lock_);
  return static_cast<int>(devices_.size());
}

const char* BxIO::device_name(int i) const {
  std::lock_guard<std::mutex> lock(catalogue_lock_);
  // The pointer outlives the lock because a device's name is set once, at creation, and removed
  // devices are retired.
  return i >= 0 && i < static_cast<int>(devices_.size()) ? devices_[i]->name.c_str() : "";
}

std::string BxIO::device_display(int i) const {
  std::lock_guard<std::mutex> lock(catalogue_lock_);
  return i >= 0 && i < static_cast<int>(devices_.size()) ? devices_[i]->display_name : std::string();
}

bool BxIO::device_builtin(int i) const {
  std::lock_guard<std::mutex> lock(catalogue_lock_);
  return i >= 0 && i < static_cast<int>(devices_.size()) && devices_[i]->builtin;
}

int BxIO::device_index(std::string_view name) const {
  std::lock_guard<std::mutex> lock(catalogue_lock_);
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i]->name == name) return static_cast<int>(i);
  }
  return -1;
}

uint32_t BxIO::reg_id(const BxIOPoint* point) const {
  if (!point || point->id() == 0) return 0;
  const auto ids = ids_.read();
  // Comparing the pointer as well as the range gives 0 for a retired point or one from another
  // catalogue, whose id may be in use here.
  return point->id() < ids->size() && (*ids)[point->id()] == point ? point->id() : 0;
}

BxIOPoint* BxIO::reg_by_id(uint32_t id) const {
  if (id == 0) return nullptr;
  const auto ids = ids_.read();
  // The slot of a removed point holds null, so old ids need no separate check.
  return id < ids->size() ? (*ids)[id] : nullptr;
}
