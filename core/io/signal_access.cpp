// Reading and driving signals by name and numbered points by number. These
// run on the planner's cycle among other threads: no lock, no allocation, one
// snapshot read per call.
//
// Active-low applies both ways: reading inverts the pin, and driving an
// active-low output on writes 0, so a signal driven on reads on.

#include "io/io_catalogue.h"

// The result points into the table, so it is valid only while the caller's Reader lives.
// Resolution merges duplicate names, so the first match is the only one.
const BxIOSignal* BxIO::find_signal(const BxIOSignalTable& table, std::string_view name) const {
  for (const BxIOSignal& s : table.signals) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

int BxIO::signal_index(std::string_view name) const {
  const auto table = signals_.read();
  const BxIOSignal* s = find_signal(*table, name);
  // The row's distance from the start of the vector is its index. It belongs to this snapshot:
  // after another resolution the same index may name a different signal.
  return s ? static_cast<int>(s - table->signals.data()) : -1;
}

int BxIO::signal_count() const { return static_cast<int>(signals_.read()->signals.size()); }

std::string BxIO::signal_name(int i) const {
  const auto table = signals_.read();
  return i >= 0 && i < static_cast<int>(table->signals.size()) ? table->signals[i].name : std::string();
}

int BxIO::signal_kind(int i) const {
  const auto table = signals_.read();
  if (i < 0 || i >= static_cast<int>(table->signals.size())) return -1;
  const BxIOPoint* p = table->signals[i].point;
  return p ? p->kind() : -1;
}

int BxIO::signal_kind_by_name(std::string_view name) const {
  const auto table = signals_.read();
  const BxIOSignal* s = find_signal(*table, name);
  return s && s->point ? s->point->kind() : -1;
}

bool BxIO::has_signal(std::string_view name) const { return signal_index(name) >= 0; }

BxIOPoint* BxIO::signal_point(std::string_view name) const {
  const auto table = signals_.read();
  const BxIOSignal* s = find_signal(*table, name);
  return s ? s->point : nullptr;
}

bool BxIO::get_signal(std::string_view name) const {
  const auto table = signals_.read();
  const BxIOSignal* s = find_signal(*table, name);
  // The null tests come before the inversion, so an unbound signal reads off even if it is
  // active-low. For a bound active-low signal, a point at 0 gives false != true, which is on.
  return s && s->point && (s->point->is_on() != s->active_low);
}

// The raw number, without active-low: a point at 0 gives 0.0 here even where get_signal reports
// on.
double BxIO::get_signal_value(std::string_view name) const {
  const auto table = signals_.read();
  const BxIOSignal* s = find_signal(*table, name);
  return s && s->point ? s->point->read() : 0.0;
}

bool BxIO::drive_signal(std::string_view name, bool on) {
  const auto table = signals_.read();
  const BxIOSignal* s = find_signal(*table, name);
  // Inputs and registers are refused as well as unknown names; false means nothing was written.
  if (!s || !s->point || !s->point->is_output()) return false;
  s->point->write(on != s->active_low ? 1.0 : 0.0);
  return true;
}

void BxIO::set_signal(std::string_view name, bool on) {
  // A name bound to something other than an output is noted too, since drive_signal fails for it
  // in the same way.
  if (!drive_signal(name, on)) note_unbound(name);
}

// Writes the number as given, without active-low, so 1.0 on an active-low output reads back as off
// through get_signal.
bool BxIO::set_signal_value(std::string_view name, double value) {
  const auto table = signals_.read();
  const BxIOSignal* s = find_signal(*table, name);
  if (!s || !s->point || !s->point->is_output()) return false;
  s->point->write(value);
  return true;
}

// Resolution files every point that is not an output under inputs, so a numbered register is found
// here too.
bool BxIO::get_input_num(int32_t n) const {
  const auto table = signals_.read();
  const auto it = table->inputs.find(n);
  if (it == table->inputs.end() || !it->second.point) return false;
  return it->second.point->is_on() != it->second.active_low;
}

// Tells a number with no binding from one that is merely off, which get_input_num reports alike.
bool BxIO::has_input_num(int32_t n) const {
  const auto table = signals_.read();
  return table->inputs.count(n) != 0;
}

bool BxIO::has_output_num(int32_t n) const {
  const auto table = signals_.read();
  return table->outputs.count(n) != 0;
}

// The handle outlives the snapshot because the table does not own the point. Writing through it
// bypasses the active-low flag.
BxIOPoint* BxIO::output_handle_num(int32_t n) const {
  const auto table = signals_.read();
  const auto it = table->outputs.find(n);
  return it == table->outputs.end() ? nullptr : it->second.point;
}

bool BxIO::set_output_num(int32_t n, bool on) {
  const auto table = signals_.read();
  const auto it = table->outputs.find(n);
  // No is_output() test is needed for the lookup: resolution put the point in this map because it
  // was an output then.
  if (it == table->outputs.end() || !it->second.point) return false;
  it->second.point->write(on != it->second.active_low ? 1.0 : 0.0);
  return true;
}

// A null io is false even when wanted is false, but an unbound name reads off and so satisfies a
// wait for off.
bool BxIOSignalPredicate::operator()() const { return io && io->get_signal(name) == wanted; }

bool BxIOPointPredicate::operator()() const { return point && point->is_on() == wanted; }
