// The catalogue's devices, points, registers and point values for hosts, the
// driver and scripts. Texts that a later registration may rewrite are handed
// out as the calling thread's own copies.

#include <string>

#include "api/export_edge.h"
#include "bxcore/io_api.h"
#include "io/io_catalogue.h"

using bx::api::guard;
using bx::api::guard_void;
using bx::api::text_or_empty;
using bx::api::thread_copy;

namespace {

// Handles cross the C interface as void*. The cast is valid only for a pointer that was a
// BxIOPoint* before it became void*; nothing checks this at run time. Null stays null.
BxIOPoint* as_point(void* point) { return static_cast<BxIOPoint*>(point); }

}  // namespace

// A result of -1 covers a null catalogue as well as an exception. Null texts are registered as
// empty ones.
int bxAPI_io_register_device(BxIO* io, const char* name, const char* display) {
  if (!io) return -1;
  return guard(-1, [&] { return io->register_device(text_or_empty(name), text_or_empty(display), false); });
}

void bxAPI_io_register_io(BxIO* io, int device, const char* pin, const char* description, int kind,
                          void** handle) {
  BxIOPoint* point = nullptr;
  if (io) {
    // The type is spelled out because a bare nullptr has the type std::nullptr_t, which could not
    // hold the returned point.
    point = guard<BxIOPoint*>(nullptr, [&] {
      return io->register_point(device, text_or_empty(pin), text_or_empty(description), kind);
    });
  }
  // Written on success and failure alike, so after a failed registration the caller finds null
  // instead of an old handle. Callers that do not need the handle may pass null.
  if (handle) *handle = point;
}

void bxAPI_io_register_reg(BxIO* io, int device, const char* pin, const char* description, int persist,
                           void** handle) {
  BxIOPoint* point = nullptr;
  if (io) {
    point = guard<BxIOPoint*>(nullptr, [&] {
      // A persist value other than 0, negative ones included, counts as true.
      return io->register_register(device, text_or_empty(pin), text_or_empty(description), persist != 0);
    });
  }
  if (handle) *handle = point;
}

unsigned bxAPI_io_reg_create(BxIO* io, const char* path, const char* description, int persist) {
  // A register needs a path, so null and empty ones end here with 0, the same result as for an
  // exception. The description may be missing and is then empty.
  if (!io || !path || *path == '\0') return 0;
  return guard(0u, [&] { return io->reg_create(path, text_or_empty(description), persist != 0); });
}

int bxAPI_io_device_count(BxIO* io) {
  return io ? guard(0, [&] { return io->device_count(); }) : 0;
}

// The slot belongs to this function and to the calling thread. A second call on the same thread
// reuses it, so a host must copy one name before asking for the next. The display text has a slot
// of its own, so a name and a display text can be held together.
const char* bxAPI_io_device_name(BxIO* io, int i) {
  thread_local std::string slot;
  return io ? guard("", [&] { return thread_copy(slot, io->device_name(i)); }) : "";
}

const char* bxAPI_io_device_display(BxIO* io, int i) {
  thread_local std::string slot;
  return io ? guard("", [&] { return thread_copy(slot, io->device_display(i)); }) : "";
}

int bxAPI_io_available_count(BxIO* io) {
  return io ? guard(0, [&] { return io->available_count(); }) : 0;
}

void* bxAPI_io_available_handle(BxIO* io, int i) {
  return io ? guard<void*>(nullptr, [&] { return io->available_handle(i); }) : nullptr;
}

const char* bxAPI_io_available_pin(BxIO* io, int i) {
  thread_local std::string slot;
  return io ? guard("", [&] { return thread_copy(slot, io->available_pin(i)); }) : "";
}

const char* bxAPI_io_available_display(BxIO* io, int i) {
  thread_local std::string slot;
  if (!io) return "";
  // The description is copied under the catalogue lock: a new registration of
  // the point may replace it at any time.
  return guard("", [&] {
    const BxIOPoint* point = io->available_handle(i);
    return thread_copy(slot, io->point_description(point));
  });
}

int bxAPI_io_available_device_id(BxIO* io, int i) {
  return io ? guard(-1, [&] { return io->available_device_id(i); }) : -1;
}

const char* bxAPI_io_available_device(BxIO* io, int i) {
  thread_local std::string slot;
  return io ? guard("", [&] { return thread_copy(slot, io->available_device(i)); }) : "";
}

int bxAPI_io_available_type(BxIO* io, int i) {
  return io ? guard(-1, [&] { return io->available_type(i); }) : -1;
}

void bxAPI_io_clear_available(BxIO* io) {
  if (io) guard_void([&] { io->clear_available(); });
}

void* bxAPI_io_find_point(BxIO* io, const char* device, const char* pin) {
  // Here a null name is not turned into an empty text as it is on registration; it ends the search
  // with null.
  if (!io || !device || !pin) return nullptr;
  return guard<void*>(nullptr, [&] { return io->find_point(device, pin); });
}

// Returns the point or null, and through error the reason. The reason lives in a string of the
// calling thread and lasts until that thread's next call here; on success error is set to an empty
// text, never to null.
void* bxAPI_io_find_point_path(BxIO* io, const char* path, const char** error) {
  thread_local std::string reason;
  // The string outlives the call, so text left from an earlier failure would make the
  // reason.empty() test below fail and be reported again.
  reason.clear();
  if (error) *error = "";
  BxIOPoint* point = nullptr;
  if (!io || !path || *path == '\0') {
    thread_copy(reason, "empty I/O path");
  } else {
    point = guard<BxIOPoint*>(nullptr, [&] { return io->find_point_path(path, &reason); });
    // The lookup may have written a reason of its own, which is kept. The general text fills in
    // only when there is none, for example after an exception thrown before a reason was set.
    if (!point && reason.empty()) thread_copy(reason, "I/O path could not be looked up");
  }
  if (!point && error) *error = reason.c_str();
  return point;
}

// A null point reads as 0.0, which a host cannot tell from a point whose value is zero.
double bxAPI_io_read(void* point) { return point ? as_point(point)->read() : 0.0; }

void bxAPI_io_write(void* point, double value) {
  if (point) as_point(point)->write(value);
}

int bxAPI_io_read_text(BxIO* io, void* point, char* buf, int len) {
  if (!io) {
    // Without a catalogue the buffer still becomes an empty text, so the caller can use it without
    // looking at the result. The length test keeps the terminator from being written into a buffer
    // of no size.
    if (buf && len > 0) buf[0] = '\0';
    return 0;
  }
  return guard(0, [&] { return io->read_text(as_point(point), buf, len); });
}

void bxAPI_io_write_text(BxIO* io, void* point, const char* text) {
  if (io && point) guard_void([&] { io->write_text(as_point(point), text_or_empty(text)); });
}

int bxAPI_io_point_type(BxIO*, void* point) { return point ? as_point(point)->kind() : -1; }

int bxAPI_io_is_register(BxIO*, void* point) {
  // The conditional applies to the whole && expression, so a null point gives 0 and kind() is not
  // called on it.
  return point && as_point(point)->kind() == kBxIORegister ? 1 : 0;
}

int bxAPI_io_reg_is_text(BxIO*, void* point) { return point && as_point(point)->is_text() ? 1 : 0; }

int bxAPI_io_reg_persists(BxIO*, void* point) { return point && as_point(point)->persist() ? 1 : 0; }

unsigned bxAPI_io_reg_id(BxIO* io, void* point) { return io ? io->reg_id(as_point(point)) : 0; }

void* bxAPI_io_reg_by_id(BxIO* io, unsigned id) { return io ? io->reg_by_id(id) : nullptr; }
