#pragma once
// The plasma, laser and torch-height-control process block of one planner.
//
// It holds what the running program posts in "@BX#-" comment directives, the
// cut values selected from the loaded cut-chart libraries (or the posted
// fallback), the libraries themselves and this machine's overrides. The
// planner owns one as a plain member; the driver reads it through the process
// getters while the interpreter thread and host threads change it.
//
// Threads: every operation that changes the block takes the write lock, so a
// host loading libraries never races the interpreter's selection. Readers never
// wait on it: numbers and flags are atomic fields, texts are copied under their
// own short lock, and change_count (release on every change) tells a reader that
// something moved.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plasma/cut_library.h"
#include "plasma/cut_overrides.h"
#include "plasma/shared_field.h"

class BxIO;

struct BxPlasmaState {
  BxPlasmaState();
  ~BxPlasmaState();
  BxPlasmaState(const BxPlasmaState&) = delete;
  BxPlasmaState& operator=(const BxPlasmaState&) = delete;

  // Posted by the program (the directive that writes each one in brackets).
  BxSharedField<double> thc_arc_voltage;       // THC VOLTAGE
  BxSharedField<bool> thc_auto_reference;      // THC AUTOREF
  BxSharedField<double> thc_delay;             // THC DELAY
  BxSharedField<double> thc_height_max;        // THC HEIGHTMAX
  BxSharedField<double> thc_height_min;        // THC HEIGHTMIN
  BxSharedField<int32_t> thc_anti_dive;        // THC ANTIDIVE
  BxSharedField<double> thc_deadband;          // THC DEADBAND
  BxSharedField<double> plasma_amps;           // PLASMA AMPS
  BxSharedField<int32_t> plasma_gas;           // PLASMA GAS (gas_code)
  BxSharedField<double> plasma_pressure;       // PLASMA PRESSURE
  BxSharedField<double> laser_frequency;       // LASER FREQ
  BxSharedField<double> laser_duty;            // LASER DUTY
  BxSharedField<int32_t> laser_gas;            // LASER GAS (gas_code)
  BxSharedField<double> laser_pressure;        // LASER PRESSURE
  BxSharedField<int32_t> laser_min_power;      // LASER MINPOWER
  BxSharedText library_id;                     // CUT LIB; empty: the only loaded library
  BxSharedField<int32_t> process_id;           // CUT PROC
  BxSharedText material;                       // CUT MAT
  BxSharedField<double> thickness;             // CUT THK, mm
  BxSharedField<double> posted_pierce_height;  // CUT PIERCEH, mm
  BxSharedField<bool> posted_pierce_height_set;
  BxSharedField<double> posted_kerf;        // CUT KERF, mm
  BxSharedField<double> posted_cut_height;  // CUT CUTH, mm
  BxSharedField<bool> posted_cut_height_set;
  BxSharedField<double> posted_pierce_delay;  // CUT PIERCEDELAY, s
  BxSharedField<bool> posted_pierce_delay_set;

  // Selected for the current cut (select_cut_row).
  BxSharedField<double> pierce_height;  // mm
  BxSharedField<double> cut_height;     // mm
  BxSharedField<double> pierce_delay;   // s
  BxSharedField<bool> thc_enabled{true};
  BxSharedField<bool> edge_start;
  BxSharedField<bool> verified;       // confirmed by a person, or this machine overrides the row
  BxSharedField<double> arc_voltage;  // V, 0 = none
  BxSharedField<double> cut_speed;    // mm/min
  BxSharedField<double> kerf;         // mm
  BxSharedField<double> amperage;     // A
  BxSharedText gas;
  BxSharedText process_name;
  BxSharedField<bool> overridden;     // an override changed at least one value
  BxSharedField<int32_t> provenance;  // BxCutProvenance
  BxSharedField<bool> from_library;   // false: posted fallback
  BxSharedText note;                  // provenance or warning line for the operator

  BxSharedField<bool> controller_sequence;  // CUT SEQ=BX
  BxSharedField<uint32_t> program_starts;

  // The planner's catalogue (not owned); set by the planner before it publishes.
  BxIO* io = nullptr;

  // Increased after every change of posted or selected values, libraries or overrides.
  std::atomic<uint64_t> change_count{0};

  // --- directives and program starts
  void parse_process_params(const char* kind, const char* key, const char* value);
  void reset_job();

  // --- registers (nothing without io)
  void publish_base_registers();
  void publish_sequence_registers();
  void publish_cut_params();
  void publish_number(const char* group, const char* name, const char* description, double value,
                      bool persist);
  void publish_text(const char* group, const char* name, const char* description, const std::string& value);
  void ensure_machine_param(const char* name, const char* description, double default_value);
  void ensure_status_switch(const char* name, const char* description, double default_value);

  // --- cut-chart libraries and the selection
  bool load_cut_library(const std::string& json, std::string* error);
  int load_cut_library_dir(const std::string& folder);
  void clear_cut_libraries();
  void select_cut_row();

  // --- machine overrides
  void set_cut_override(int32_t process_id, const std::string& material, double thickness_mm,
                        const BxCutOverride& values);
  // A refused or unreadable file's reason goes to *error when given.
  bool load_cut_overrides_file(const char* path, std::string* error = nullptr);
  // Writes a new file and renames it over the old one, so a failed save keeps
  // the old file whole.
  bool save_cut_overrides_file(const char* path, std::string* error = nullptr);

  // Any thread, never blocks.
  int64_t library_count() const { return library_count_.load(std::memory_order_acquire); }
  // Copies taken under the write lock.
  std::vector<BxCutLibrary> libraries() const;
  BxCutOverrideMap overrides() const;

 private:
  void mark_changed() { change_count.fetch_add(1, std::memory_order_release); }
  void clear_posted_and_selected();
  void clear_selection();
  void select_cut_row_locked();
  bool select_from_library(const BxCutLibrary& library);
  void add_chart_warnings(double thickness_in_library_units);
  void append_note(const std::string& warning);
  void publish_cut_params_locked();
  void store_cut_library_locked(BxCutLibrary library);

  // Serialises every writer of the block. Order: taken before the catalogue's
  // locks and before any text field's lock; never taken by a reader.
  mutable std::mutex write_mutex_;
  std::vector<BxCutLibrary> libraries_;  // load order; guarded by write_mutex_
  BxCutOverrideMap overrides_;           // guarded by write_mutex_
  std::atomic<int64_t> library_count_{0};
};

namespace bx::plasma {

// "O2" 1, "N2" 2, anything else (also null) 0; exact and case-sensitive.
int32_t gas_code(const char* name);

// Why a posted pair cannot be taken (a thickness that is no finite number:
// "inf", "nan", 1e999), naming it and the remedy; empty when it can. The
// interpreter refuses the program line with it.
std::string posted_value_refusal(std::string_view kind, std::string_view key, std::string_view value);

}  // namespace bx::plasma
