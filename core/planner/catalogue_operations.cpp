// Where the planner meets its I/O catalogue and its plasma process state:
// creating both, numbered outputs and inputs, process directives, and the
// immediate spindle-and-coolant-off.

#include "io/io_catalogue.h"
#include "planner/planner.h"
#include "plasma/plasma_state.h"

void BxTP::create_catalogue_and_process_state() {
  io_ = std::make_unique<BxIO>();
  plasma_ = std::make_unique<BxPlasmaState>();
  plasma_->io = io_.get();
  plasma_->publish_base_registers();
  plasma_->publish_sequence_registers();
  plasma_->publish_cut_params();
}

void BxTP::set_output(int output, bool on) { io_->set_output_num(output, on); }

bool BxTP::bxAPI_wait_input(int input, int state, double timeout) {
  enter_wait();
  bool reached = false;
  if (io_->has_input_num(input)) {
    reached = wait_until([&] { return io_->get_input_num(input) == (state != 0); }, timeout);
  }
  leave_wait();
  return reached;
}

void BxTP::process_params(const char* kind, const char* key, const char* value) {
  plasma_->parse_process_params(kind, key, value);
}

void BxTP::program_start() { plasma_->reset_job(); }

void BxTP::spindle_coolant_off() {
  {
    std::lock_guard lock(modal_mutex_);
    modal_.spindle_dir = kBxSpindleStopped;
    modal_.spindle_rpm = 0.0;
    modal_.css_speed = 0.0;
    modal_.coolant_word = 0;
  }
  coolant_override_.store(-1);
  spindle_hold_.store(false);
  spinup_wait_.store(0);
  // Written only where the signal is an output; nothing is noted as unbound.
  // Switched off through drive_signal: a raw 0 would turn an active-low
  // output on. The speed is a number and is written as one.
  for (const char* name : {"Spindle On", "Spindle Fwd", "Spindle Rev", "Coolant Flood", "Coolant Mist"}) {
    io_->drive_signal(name, false);
  }
  io_->set_signal_value("Spindle Speed", 0.0);
  commanded_rpm_.store(0.0);
  commanded_dir_.store(kBxSpindleStopped);
  coolant_output_.store(0);
  keep_spindle_coolant_.store(false);
  output_reset_request_.store(true, std::memory_order_release);
}

// The idle update would apply the interpreter's spindle state again and turn
// the tool in the hole with no feed. Coolant stays as it is.
void BxTP::stop_spindle_after_cut_cycle(bool tap) {
  {
    std::lock_guard modal(modal_mutex_);
    modal_.spindle_dir = kBxSpindleStopped;
    modal_.spindle_rpm = 0.0;
    modal_.css_speed = 0.0;
  }
  spindle_hold_.store(false);
  spinup_wait_.store(0);
  for (const char* name : {"Spindle On", "Spindle Fwd", "Spindle Rev"}) io_->drive_signal(name, false);
  io_->set_signal_value("Spindle Speed", 0.0);
  commanded_rpm_.store(0.0);
  commanded_dir_.store(kBxSpindleStopped);
  output_reset_request_.store(true, std::memory_order_release);
  post_notice(tap ? "The stop ended a rigid tap part-way: the spindle is stopped and stays stopped - the tap "
                    "may still be in the hole. Free it (reverse it out slowly) before you start the spindle "
                    "again."
                  : "The stop ended a thread pass part-way: the spindle is stopped and stays stopped - the "
                    "tool may still be in the thread. Back it out before you start the spindle again.");
}
