// Bindings, signals, numbered points, the unbound-signal list and the waits on
// a point or a signal. Binding and signal texts live in tables that a rebuild
// replaces, so callers get their own thread's copy.

#include <string>
#include <vector>

#include "api/export_edge.h"
#include "bxcore/io_api.h"
#include "io/io_catalogue.h"
#include "planner/planner.h"

using bx::api::copy_to_buffer;
using bx::api::guard;
using bx::api::guard_void;
using bx::api::text_or_empty;
using bx::api::thread_copy;

namespace {

// One row of the current binding table, copied whole so that no text of a
// replaced table is ever read; null out of range.
template <typename F>
const char* binding_text(BxIO* io, int i, std::string& slot, F field) {
  if (!io) return "";
  return guard("", [&] {
    // The rows are held in a local copy, so the reference given by field stays valid until the
    // text is in the slot, even if the table is rebuilt meanwhile.
    const std::vector<BxIOBinding> rows = io->bindings();
    // Checked against the copied rows and not against an earlier bxAPI_io_binding_count, since a
    // rebuild between the two calls may have changed the number. Out of range gives an empty text,
    // as a null catalogue does.
    if (i < 0 || i >= static_cast<int>(rows.size())) return "";
    return thread_copy(slot, field(rows[static_cast<size_t>(i)]));
  });
}

}  // namespace

int bxAPI_io_binding_count(BxIO* io) { return io ? io->binding_count() : 0; }

const char* bxAPI_io_binding_signal(BxIO* io, int i) {
  thread_local std::string slot;
  // The explicit return type makes the lambda yield a reference to the row's string; without it
  // the string would be copied once more before it reaches the slot.
  return binding_text(io, i, slot, [](const BxIOBinding& b) -> const std::string& { return b.signal; });
}

const char* bxAPI_io_binding_device(BxIO* io, int i) {
  thread_local std::string slot;
  return binding_text(io, i, slot, [](const BxIOBinding& b) -> const std::string& { return b.device; });
}

const char* bxAPI_io_binding_pin(BxIO* io, int i) {
  thread_local std::string slot;
  return binding_text(io, i, slot, [](const BxIOBinding& b) -> const std::string& { return b.pin; });
}

const char* bxAPI_io_binding_description(BxIO* io, int i) {
  thread_local std::string slot;
  return binding_text(io, i, slot, [](const BxIOBinding& b) -> const std::string& { return b.description; });
}

const char* bxAPI_io_binding_error(BxIO* io, int i) {
  thread_local std::string slot;
  return binding_text(io, i, slot, [](const BxIOBinding& b) -> const std::string& { return b.error; });
}

// This getter and the four below take an index into the current table. A host that walks the rows
// with several calls can meet a rebuild in between, after which the same index may mean another
// row.
int bxAPI_io_binding_number(BxIO* io, int i) { return io ? io->binding_number(i) : -1; }
bool bxAPI_io_binding_enabled(BxIO* io, int i) { return io && io->binding_enabled(i); }
bool bxAPI_io_binding_active_low(BxIO* io, int i) { return io && io->binding_active_low(i); }
bool bxAPI_io_binding_log(BxIO* io, int i) { return io && io->binding_log(i); }
int bxAPI_io_binding_status(BxIO* io, int i) { return io ? io->binding_status(i) : 0; }

void bxAPI_io_binding_set_device(BxIO* io, int i, const char* device) {
  if (io) guard_void([&] { io->binding_set_device(i, text_or_empty(device)); });
}

int bxAPI_io_resolve_bindings(BxIO* io) {
  return io ? guard(0, [&] { return io->resolve_bindings(); }) : 0;
}

int bxAPI_io_signal_count(BxIO* io) { return io ? io->signal_count() : 0; }

const char* bxAPI_io_signal_name(BxIO* io, int i) {
  thread_local std::string slot;
  return io ? guard("", [&] { return thread_copy(slot, io->signal_name(i)); }) : "";
}

int bxAPI_io_signal_kind(BxIO* io, int i) { return io ? io->signal_kind(i) : -1; }

int bxAPI_io_signal_kind_by_name(BxIO* io, const char* name) {
  // A null name gives -1 without a lookup, whereas bxAPI_io_has_signal and the signal getters look
  // up an empty name in that case.
  return io && name ? io->signal_kind_by_name(name) : -1;
}

bool bxAPI_io_has_signal(BxIO* io, const char* name) { return io && io->has_signal(text_or_empty(name)); }

// False stands for a null catalogue as well as for a signal that is off; bxAPI_io_has_signal helps
// to tell an unknown name from an inactive signal.
bool bxAPI_io_get_signal(BxIO* io, const char* name) { return io && io->get_signal(text_or_empty(name)); }

double bxAPI_io_get_signal_value(BxIO* io, const char* name) {
  return io ? io->get_signal_value(text_or_empty(name)) : 0.0;
}

void bxAPI_io_set_signal(BxIO* io, const char* name, bool on) {
  if (io) guard_void([&] { io->set_signal(text_or_empty(name), on); });
}

void bxAPI_io_set_signal_value(BxIO* io, const char* name, double value) {
  if (io) guard_void([&] { io->set_signal_value(text_or_empty(name), value); });
}

bool bxAPI_io_get_input_num(BxIO* io, int n) { return io && io->get_input_num(n); }
bool bxAPI_io_has_input_num(BxIO* io, int n) { return io && io->has_input_num(n); }
bool bxAPI_io_has_output_num(BxIO* io, int n) { return io && io->has_output_num(n); }
void* bxAPI_io_output_handle_num(BxIO* io, int n) { return io ? io->output_handle_num(n) : nullptr; }

void bxAPI_io_set_output_num(BxIO* io, int n, bool on) {
  if (io) io->set_output_num(n, on);
}

int bxAPI_io_take_unbound(BxIO* io, char** buffers, int count, int size) {
  // A size of 2 is the least that holds one character and the terminator. The tests come before
  // take_unbound, so the list is not taken by a call that could not copy a single name.
  if (!io || !buffers || count < 1 || size < 2) return 0;
  return guard(0, [&] {
    // The names are taken in one call and copied in order. With 3 names, a count of 8 and a null
    // third buffer, two are copied and the result is 2.
    const std::vector<std::string> names = io->take_unbound();
    int copied = 0;
    for (const std::string& name : names) {
      // A null entry is not passed over: it ends the copying.
      if (copied >= count || buffers[copied] == nullptr) break;
      copy_to_buffer(name, buffers[copied], size);
      ++copied;
    }
    // Tells how many buffers were filled, counted from the first; those after them are left
    // untouched, so the caller must not read them as names.
    return copied;
  });
}

// The canonical signals come from static members of BxIO, so this and the three functions below
// work without a catalogue.
int bxAPI_io_canonical_signal_count() {
  return guard(0, [] { return BxIO::canonical_signal_count(); });
}

const char* bxAPI_io_canonical_signal_id(int i) {
  // The pointer is passed straight on, without a thread's slot as used for the binding and signal
  // texts that a rebuild replaces.
  return guard("", [i] { return BxIO::canonical_signal_id(i); });
}

const char* bxAPI_io_canonical_signal_name(int i) {
  return guard("", [i] { return BxIO::canonical_signal_name(i); });
}

int bxAPI_io_canonical_signal_kind(int i) {
  return guard(-1, [i] { return BxIO::canonical_signal_kind(i); });
}

bool bxAPI_io_wait_point(BxTP* tp, void* point, bool state, double timeout) {
  if (!tp || !point) return false;
  return guard(false, [&] {
    // The predicate carries the bare pointer, so the point has to stay alive until the wait
    // returns. The timeout goes to the planner unchanged.
    return tp->wait_until(BxIOPointPredicate{static_cast<const BxIOPoint*>(point), state}, timeout);
  });
}

bool bxAPI_io_wait_signal(BxTP* tp, const char* name, bool state, double timeout) {
  if (!tp || !name) return false;
  return guard(false, [&] {
    // The catalogue is the planner's own, so the signal is looked up and waited on in the same one
    // and the caller does not pass it.
    BxIO* io = tp->io();
    // An unknown signal fails at once instead of using up the timeout. A false result can
    // therefore mean a null argument, an unknown name, an exception or a wait that did not
    // succeed.
    if (!io->has_signal(name)) return false;
    return tp->wait_until(BxIOSignalPredicate{io, name, state}, timeout);
  });
}
