#pragma once
// The I/O catalogue of one machine: the blackboard through which the driver,
// the planner, scripts, Modbus devices, the plasma code and the host exchange
// inputs, outputs, registers, signals and diagnostics. It has no thread and no
// knowledge of hardware; it stores what others publish.
//
// Lifetime rule: a point is never freed while its catalogue lives. Removing a
// device or clearing the available points retires the points, so any handle
// stays safe to read and write (writes to a retired point reach nobody).
// Tables read without a lock (ids, bindings, signals, number maps) are
// immutable snapshots swapped whole (snapshot_cell.h).

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "io/diagnostics.h"
#include "io/io_point.h"
#include "io/signals.h"
#include "io/snapshot_cell.h"
#include "io/unbound_names.h"

struct BxIODevice {
  std::string name;  // compared exactly, case-sensitive
  std::string display_name;
  bool builtin = false;  // "core", "core/..." and register groups; survives clear_available
};

class BxIO {
 public:
  BxIO();
  ~BxIO();
  BxIO(const BxIO&) = delete;
  BxIO& operator=(const BxIO&) = delete;

  // --- devices and points (catalogue lock) ---

  // Index of the device; an existing name gets the new display name (also an
  // empty one) and becomes built-in when asked, never the reverse.
  int register_device(std::string_view name, std::string_view display_name, bool force_builtin);
  // The point of that device and pin, created when new; an existing point gets
  // the new description and kind and keeps value, text and id. Null for a
  // device index out of range.
  BxIOPoint* register_point(int device, std::string_view pin, std::string_view description, int32_t kind);
  // register_point with kind register, then persist replaced.
  BxIOPoint* register_register(int device, std::string_view pin, std::string_view description, bool persist);
  // Register "group/name": the group becomes a built-in device named and
  // displayed as itself. The register's id, 0 for a malformed path.
  uint32_t reg_create(std::string_view path, std::string_view description, bool persist);

  BxIOPoint* find_point(std::string_view device, std::string_view pin) const;
  // "device/pin", split at the last "/". On failure null, and *error (when
  // given) holds the reason; on success *error is emptied.
  BxIOPoint* find_point_path(std::string_view path, std::string* error = nullptr) const;

  // Retires the device's points and moves later devices down by one index.
  // Empties the signal table; bindings and unbound names are kept.
  bool remove_device(std::string_view name);
  // Keeps only built-in devices and their points; empties the signal table
  // and the unbound names; bindings and diagnostics are kept.
  void clear_available();

  int device_count() const;
  // Texts stay valid while the catalogue lives unless the device is
  // registered again (display name).
  const char* device_name(int i) const;           // "" out of range
  std::string device_display(int i) const;        // "" out of range; a copy: names can change
  bool device_builtin(int i) const;               // false out of range
  int device_index(std::string_view name) const;  // -1 when absent

  // The available points, in creation order.
  int available_count() const;
  BxIOPoint* available_handle(int i) const;    // null out of range
  const char* available_pin(int i) const;      // "" out of range
  const char* available_display(int i) const;  // description; "" out of range
  int available_device_id(int i) const;        // -1 out of range
  const char* available_device(int i) const;   // "" out of range or invalid device
  int available_type(int i) const;             // -1 out of range

  std::string point_description(const BxIOPoint* point) const;  // empty for null

  // --- point texts (text lock) ---
  std::string read_text(const BxIOPoint* point) const;  // empty for null
  // Copies at most len - 1 bytes and a zero; returns the full length.
  int read_text(const BxIOPoint* point, char* buf, int len) const;
  void write_text(BxIOPoint* point, std::string_view text);  // marks the point as text

  // --- ids (no lock) ---
  uint32_t reg_id(const BxIOPoint* point) const;  // 0 unless the id table holds this point
  BxIOPoint* reg_by_id(uint32_t id) const;        // null for 0, unknown or removed ids

  // --- bindings (binding lock for changes; reads take none) ---
  void add_binding(std::string_view signal, std::string_view device, std::string_view pin,
                   std::string_view description, int32_t number, bool enabled, bool active_low, bool log);
  void clear_bindings();
  void replace_bindings(std::vector<BxIOBinding> rows);  // statuses reset to not resolved
  std::vector<BxIOBinding> bindings() const;             // a copy
  int binding_count() const;
  // Texts stay valid until the bindings are next changed or resolved.
  const char* binding_signal(int i) const;       // "" out of range
  const char* binding_device(int i) const;       // "" out of range
  const char* binding_pin(int i) const;          // "" out of range
  const char* binding_description(int i) const;  // "" out of range
  const char* binding_error(int i) const;        // "" out of range
  int binding_number(int i) const;               // -1 out of range
  bool binding_enabled(int i) const;             // false out of range
  bool binding_active_low(int i) const;          // false out of range
  bool binding_log(int i) const;                 // false out of range
  int binding_status(int i) const;               // 0 out of range
  // Moves row i to another device and marks it not resolved.
  void binding_set_device(int i, std::string_view device);
  // Builds the signal table and number maps; the number of enabled bindings
  // whose point does not exist.
  int resolve_bindings();

  // --- signals (no lock, no allocation: safe on the planner's cycle) ---
  int signal_index(std::string_view name) const;  // -1 when unbound
  int signal_count() const;
  std::string signal_name(int i) const;                  // "" out of range; a copy: tables are rebuilt
  int signal_kind(int i) const;                          // kind of the row's point; -1 out of range
  int signal_kind_by_name(std::string_view name) const;  // -1 when unbound
  bool has_signal(std::string_view name) const;
  BxIOPoint* signal_point(std::string_view name) const;  // null when unbound
  // On or off with active-low applied; off when unbound.
  bool get_signal(std::string_view name) const;
  // The bound point's number as stored; 0 when unbound.
  double get_signal_value(std::string_view name) const;
  // Drives an output signal: an active-low output is written 0 for on, so a
  // signal driven on reads on. True when an output point was written. Notes
  // nothing.
  bool drive_signal(std::string_view name, bool on);
  // drive_signal, and the name goes to the unbound list when nothing was
  // driven.
  void set_signal(std::string_view name, bool on);
  // Writes the number of an output signal as given (analog values such as
  // "Spindle Speed"); true when written. Active-low is not applied: switch
  // on/off signals with drive_signal.
  bool set_signal_value(std::string_view name, double value);

  // Numbered inputs and outputs (constant time).
  bool get_input_num(int32_t n) const;  // active-low applied; off when unmapped
  bool has_input_num(int32_t n) const;
  bool has_output_num(int32_t n) const;
  BxIOPoint* output_handle_num(int32_t n) const;  // null when unmapped
  // Drives the numbered output (active-low applied); true when mapped.
  bool set_output_num(int32_t n, bool on);

  // --- unbound names (unbound lock) ---
  void note_unbound(std::string_view name);
  bool try_note_unbound(std::string_view name);  // never waits; false when busy
  std::vector<std::string> take_unbound();
  std::vector<std::string> unbound_names() const;

  // --- diagnostics (diagnostics lock) ---
  void diag_set(std::string_view key, double value);
  void diag_set_text(std::string_view key, std::string_view text);
  double diag_get(std::string_view key) const;
  std::string diag_get_text(std::string_view key) const;
  bool diag_has(std::string_view key) const;
  int diag_count() const;
  std::string diag_key(int i) const;  // copies: a clear may free the entries
  double diag_value(int i) const;
  std::string diag_text(int i) const;
  void diag_clear();

  // --- the canonical signal table (process-wide, immutable) ---
  static const std::vector<BxCanonicalSignal>& canonical_signals();
  static int canonical_signal_count();
  static const char* canonical_signal_id(int i);    // "" out of range
  static const char* canonical_signal_name(int i);  // "" out of range
  static int canonical_signal_kind(int i);          // -1 out of range

 private:
  using IdTable = std::vector<BxIOPoint*>;
  using BindingTable = std::vector<BxIOBinding>;

  int register_device_locked(std::string_view name, std::string_view display_name, bool force_builtin);
  BxIOPoint* find_point_locked(std::string_view device, std::string_view pin) const;
  BxIOPoint* register_point_locked(int device, std::string_view pin, std::string_view description,
                                   int32_t kind);
  BxIOPoint* available_locked(int i) const;
  const BxIOBinding* binding_at(const BindingTable& rows, int i) const;
  const BxIOSignal* find_signal(const BxIOSignalTable& table, std::string_view name) const;
  void publish_empty_signals();

  // Lock order: binding lock, then catalogue lock, then unbound lock. The
  // snapshot cells' own locks and the text and diagnostics locks are leaves.
  std::mutex binding_lock_;            // serialises every writer of bindings_ and signals_
  mutable std::mutex catalogue_lock_;  // guards devices_, points_, retired_*, and writes of ids_
  std::vector<std::unique_ptr<BxIODevice>> devices_;          // index = device index
  std::deque<std::unique_ptr<BxIOPoint>> points_;             // available points, creation order
  std::deque<std::unique_ptr<BxIOPoint>> retired_points_;     // never freed before the catalogue
  std::vector<std::unique_ptr<BxIODevice>> retired_devices_;  // keeps returned names valid

  BxSnapshotCell<IdTable> ids_;
  BxSnapshotCell<BindingTable> bindings_;
  BxSnapshotCell<BxIOSignalTable> signals_;

  mutable std::mutex text_lock_;  // guards every point's text
  BxIOUnboundNames unbound_;
  BxIODiagnostics diagnostics_;
};
