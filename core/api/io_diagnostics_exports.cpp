// The diagnostics store of the catalogue. The driver rewrites entries while
// hosts enumerate them, so keys and texts go out as the calling thread's
// copies, and a text by index is read by its key under the store's lock.

#include <string>

#include "api/export_edge.h"
#include "bxcore/io_api.h"
#include "io/io_catalogue.h"

using bx::api::copy_to_buffer;
using bx::api::guard;
using bx::api::guard_void;
using bx::api::text_or_empty;
using bx::api::thread_copy;

void bxAPI_io_diag_set(BxIO* io, const char* key, double value) {
  if (io) guard_void([&] { io->diag_set(text_or_empty(key), value); });
}

void bxAPI_io_diag_set_text(BxIO* io, const char* key, const char* text) {
  if (io) guard_void([&] { io->diag_set_text(text_or_empty(key), text_or_empty(text)); });
}

double bxAPI_io_diag_get(BxIO* io, const char* key) {
  return io ? guard(0.0, [&] { return io->diag_get(text_or_empty(key)); }) : 0.0;
}

int bxAPI_io_diag_get_text(BxIO* io, const char* key, char* buf, int len) {
  if (!io || !buf || len <= 0) return 0;
  return guard(0, [&] { return copy_to_buffer(io->diag_get_text(text_or_empty(key)), buf, len); });
}

bool bxAPI_io_diag_has(BxIO* io, const char* key) {
  return io && guard(false, [&] { return io->diag_has(text_or_empty(key)); });
}

int bxAPI_io_diag_count(BxIO* io) {
  return io ? guard(0, [&] { return io->diag_count(); }) : 0;
}

const char* bxAPI_io_diag_key(BxIO* io, int i) {
  thread_local std::string slot;
  return io ? guard("", [&] { return thread_copy(slot, io->diag_key(i)); }) : "";
}

double bxAPI_io_diag_value(BxIO* io, int i) {
  return io ? guard(0.0, [&] { return io->diag_value(i); }) : 0.0;
}

const char* bxAPI_io_diag_text(BxIO* io, int i) {
  thread_local std::string slot;
  if (!io) return "";
  return guard("", [&] { return thread_copy(slot, io->diag_text(i)); });
}

void bxAPI_io_diag_clear(BxIO* io) {
  if (io) guard_void([&] { io->diag_clear(); });
}
