// The binding table and its resolution into the signal table and the number
// maps. Every change builds a new table and publishes it whole under the
// binding lock, so lock-free readers see the old table or the new one.

#include "io/io_catalogue.h"

void BxIO::add_binding(std::string_view signal, std::string_view device, std::string_view pin,
                       std::string_view description, int32_t number, bool enabled, bool active_low,
                       bool log) {
  BxIOBinding row;
  row.signal.assign(signal);
  row.device.assign(device);
  row.pin.assign(pin);
  row.description.assign(description);
  row.number = number;
  row.enabled = enabled;
  row.active_low = active_low;
  row.log = log;
  std::lock_guard<std::mutex> lock(binding_lock_);
  auto rows = bindings_.copy();
  rows->push_back(std::move(row));
  bindings_.publish(std::move(rows));
}

void BxIO::clear_bindings() {
  std::lock_guard<std::mutex> lock(binding_lock_);
  bindings_.publish(std::make_unique<BindingTable>());
}

void BxIO::replace_bindings(std::vector<BxIOBinding> rows) {
  for (auto& r : rows) {
    r.status = kBxBindingUnresolved;
    r.error.clear();
  }
  auto table = std::make_unique<BindingTable>(std::move(rows));
  std::lock_guard<std::mutex> lock(binding_lock_);
  bindings_.publish(std::move(table));
}

std::vector<BxIOBinding> BxIO::bindings() const { return *bindings_.read(); }

int BxIO::binding_count() const { return static_cast<int>(bindings_.read()->size()); }

const BxIOBinding* BxIO::binding_at(const BindingTable& rows, int i) const {
  return i >= 0 && i < static_cast<int>(rows.size()) ? &rows[i] : nullptr;
}

// The texts live in the published table, which stays allocated until a later
// change is published with no reader active.
const char* BxIO::binding_signal(int i) const {
  const auto rows = bindings_.read();
  const BxIOBinding* b = binding_at(*rows, i);
  return b ? b->signal.c_str() : "";
}

const char* BxIO::binding_device(int i) const {
  const auto rows = bindings_.read();
  const BxIOBinding* b = binding_at(*rows, i);
  return b ? b->device.c_str() : "";
}

const char* BxIO::binding_pin(int i) const {
  const auto rows = bindings_.read();
  const BxIOBinding* b = binding_at(*rows, i);
  return b ? b->pin.c_str() : "";
}

const char* BxIO::binding_description(int i) const {
  const auto rows = bindings_.read();
  const BxIOBinding* b = binding_at(*rows, i);
  return b ? b->description.c_str() : "";
}

const char* BxIO::binding_error(int i) const {
  const auto rows = bindings_.read();
  const BxIOBinding* b = binding_at(*rows, i);
  return b ? b->error.c_str() : "";
}

int BxIO::binding_number(int i) const {
  const auto rows = bindings_.read();
  const BxIOBinding* b = binding_at(*rows, i);
  return b ? b->number : -1;
}

bool BxIO::binding_enabled(int i) const {
  const auto rows = bindings_.read();
  const BxIOBinding* b = binding_at(*rows, i);
  return b ? b->enabled : false;
}

bool BxIO::binding_active_low(int i) const {
  const auto rows = bindings_.read();
  const BxIOBinding* b = binding_at(*rows, i);
  return b ? b->active_low : false;
}

bool BxIO::binding_log(int i) const {
  const auto rows = bindings_.read();
  const BxIOBinding* b = binding_at(*rows, i);
  return b ? b->log : false;
}

int BxIO::binding_status(int i) const {
  const auto rows = bindings_.read();
  const BxIOBinding* b = binding_at(*rows, i);
  return b ? b->status : 0;
}

void BxIO::binding_set_device(int i, std::string_view device) {
  std::lock_guard<std::mutex> lock(binding_lock_);
  auto rows = bindings_.copy();
  if (i < 0 || i >= static_cast<int>(rows->size())) return;
  (*rows)[i].device.assign(device);
  (*rows)[i].status = kBxBindingUnresolved;
  bindings_.publish(std::move(rows));
}

void BxIO::publish_empty_signals() {
  // Called with the binding lock held.
  signals_.publish(std::make_unique<BxIOSignalTable>());
}

int BxIO::resolve_bindings() {
  std::lock_guard<std::mutex> lock(binding_lock_);
  auto rows = bindings_.copy();
  auto table = std::make_unique<BxIOSignalTable>();
  int failures = 0;
  for (BxIOBinding& b : *rows) {
    b.status = kBxBindingUnresolved;
    b.error.clear();
    if (!b.enabled) continue;
    // The binding lock keeps remove_device and clear_available out until the
    // new table is published, so no point found here is dropped meanwhile.
    BxIOPoint* point = find_point(b.device, b.pin);
    if (!point) {
      b.status = kBxBindingFailed;
      b.error = "no I/O pin '" + b.pin + "' on device '" + b.device + "'";
      ++failures;
      continue;
    }
    // The last binding of a name wins and keeps the first one's position.
    BxIOSignal* row = nullptr;
    for (auto& s : table->signals) {
      if (s.name == b.signal) row = &s;
    }
    if (row) {
      row->point = point;
      row->active_low = b.active_low;
    } else {
      table->signals.push_back(BxIOSignal{b.signal, point, b.active_low});
    }
    if (b.number >= 0) {
      auto& map = point->is_output() ? table->outputs : table->inputs;
      map[b.number] = BxIONumberedPoint{point, b.active_low};
    }
    b.status = kBxBindingBound;
  }
  bindings_.publish(std::move(rows));
  signals_.publish(std::move(table));
  return failures;
}
