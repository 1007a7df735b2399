// Enumeration of the available points, point texts, and the catalogue's
// forwarding to its diagnostics store and unbound list.

#include <algorithm>
#include <cstring>

#include "io/io_catalogue.h"

// The caller holds catalogue_lock_, so the bounds check and the element access see the same list.
// An index outside 0 to size-1, negatives included, gives null.
BxIOPoint* BxIO::available_locked(int i) const {
  return i >= 0 && i < static_cast<int>(points_.size()) ? points_[i].get() : nullptr;
}

int BxIO::available_count() const {
  std::lock_guard<std::mutex> lock(catalogue_lock_);
  return static_cast<int>(points_.size());
}

// Only the lookup needs the lock. The pointer may be kept after it is released, because points_
// owns each point separately and growing the list does not move them.
BxIOPoint* BxIO::available_handle(int i) const {
  std::lock_guard<std::mutex> lock(catalogue_lock_);
  return available_locked(i);
}

// The text stays valid after the lock is dropped because pin_ is const and lives as long as its
// point.
const char* BxIO::available_pin(int i) const {
  std::lock_guard<std::mutex> lock(catalogue_lock_);
  const BxIOPoint* p = available_locked(i);
  return p ? p->pin_.c_str() : "";
}

const char* BxIO::available_display(int i) const {
  std::lock_guard<std::mutex> lock(catalogue_lock_);
  const BxIOPoint* p = available_locked(i);
  return p ? p->description_.c_str() : "";
}

int BxIO::available_device_id(int i) const {
  std::lock_guard<std::mutex> lock(catalogue_lock_);
  const BxIOPoint* p = available_locked(i);
  // A snapshot of the index: removing an earlier device shifts it, so it should not be kept as a
  // lasting identity.
  return p ? p->device() : -1;
}

const char* BxIO::available_device(int i) const {
  std::lock_guard<std::mutex> lock(catalogue_lock_);
  const BxIOPoint* p = available_locked(i);
  if (!p) return "";
  const int d = p->device();
  // The device index is checked against the list under the same lock that covers reading it.
  return d >= 0 && d < static_cast<int>(devices_.size()) ? devices_[d]->name.c_str() : "";
}

int BxIO::available_type(int i) const {
  std::lock_guard<std::mutex> lock(catalogue_lock_);
  const BxIOPoint* p = available_locked(i);
  return p ? p->kind() : -1;
}

// Returns a copy made under the lock, since description_ may be changed by a lock holder
// afterwards.
std::string BxIO::point_description(const BxIOPoint* point) const {
  if (!point) return {};
  std::lock_guard<std::mutex> lock(catalogue_lock_);
  return point->description_;
}

std::string BxIO::read_text(const BxIOPoint* point) const {
  if (!point) return {};
  std::lock_guard<std::mutex> lock(text_lock_);
  return point->text_;
}

// Returns the full text length, not the number of bytes copied, so a result of len or more means
// the text was cut. "HELLO" with len 4 stores "HEL" and a terminator and returns 5. A null buf or
// a len of 0 only asks for the length.
int BxIO::read_text(const BxIOPoint* point, char* buf, int len) const {
  std::lock_guard<std::mutex> lock(text_lock_);
  const std::string empty;
  const std::string& text = point ? point->text_ : empty;
  if (buf && len > 0) {
    // One byte is kept for the terminator; len is above 0 here, so len - 1 cannot wrap when made
    // unsigned.
    const size_t n = std::min(text.size(), static_cast<size_t>(len - 1));
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
  }
  return static_cast<int>(std::min<size_t>(text.size(), INT32_MAX));
}

void BxIO::write_text(BxIOPoint* point, std::string_view text) {
  if (!point) return;
  std::lock_guard<std::mutex> lock(text_lock_);
  point->text_.assign(text);
  // Set after the text is assigned, so a thread that sees is_text() true and then reads gets this
  // text or a later one. The point's number is left alone.
  point->is_text_.store(true, std::memory_order_release);
}

void BxIO::note_unbound(std::string_view name) { unbound_.note(name); }
bool BxIO::try_note_unbound(std::string_view name) { return unbound_.try_note(name); }
std::vector<std::string> BxIO::take_unbound() { return unbound_.take(); }
std::vector<std::string> BxIO::unbound_names() const { return unbound_.names(); }

void BxIO::diag_set(std::string_view key, double value) { diagnostics_.set(key, value); }
void BxIO::diag_set_text(std::string_view key, std::string_view text) { diagnostics_.set_text(key, text); }
double BxIO::diag_get(std::string_view key) const { return diagnostics_.get(key); }
std::string BxIO::diag_get_text(std::string_view key) const { return diagnostics_.get_text(key); }
bool BxIO::diag_has(std::string_view key) const { return diagnostics_.has(key); }
int BxIO::diag_count() const { return diagnostics_.count(); }
std::string BxIO::diag_key(int i) const { return diagnostics_.key_at(i); }
double BxIO::diag_value(int i) const { return diagnostics_.value_at(i); }
std::string BxIO::diag_text(int i) const { return diagnostics_.text_at(i); }
void BxIO::diag_clear() { diagnostics_.clear(); }
