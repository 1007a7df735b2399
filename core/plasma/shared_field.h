#pragma once
// Fields of the process block that other threads read without waiting for a
// writer. The driver's stream thread reads numbers while the interpreter or a
// host thread changes them, so each number is one atomic value; a text is
// swapped under its own short lock and handed out as a copy.

#include <atomic>
#include <mutex>
#include <string>

// One number or flag of the block. Relaxed on its own: a reader that needs a
// consistent set reads the block's change counter (acquire) first.
template <typename T>
class BxSharedField {
 public:
  BxSharedField(T value = T{}) : value_(value) {}
  BxSharedField(const BxSharedField&) = delete;
  BxSharedField& operator=(const BxSharedField&) = delete;

  BxSharedField& operator=(T value) {
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }
  operator T() const { return value_.load(std::memory_order_relaxed); }
  T load() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> value_;
};

// One text of the block. Writers are serialised by the block's write lock and
// may read value() directly; every other thread takes a copy.
class BxSharedText {
 public:
  BxSharedText() = default;
  BxSharedText(const BxSharedText&) = delete;
  BxSharedText& operator=(const BxSharedText&) = delete;

  // Writer side only (the caller holds the block's write lock).
  const std::string& value() const { return text_; }

  void assign(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.swap(text);
  }
  BxSharedText& operator=(std::string text) {
    assign(std::move(text));
    return *this;
  }

  // Any thread: a copy taken under the text's lock.
  std::string copy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  void copy_to(std::string& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    out.assign(text_);
  }

 private:
  // Guards text_ against readers' copies; a leaf lock, held only for a copy or swap.
  mutable std::mutex mutex_;
  std::string text_;
};
