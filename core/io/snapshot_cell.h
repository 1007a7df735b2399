#pragma once
// Immutable snapshots published through one atomic pointer.
//
// The signal table, the number maps, the bindings and the id table are read on
// every thread, the planner's cycle among them, and rebuilt by host threads
// while configuring. A writer builds a whole new table and swaps it in; a
// reader takes a Reader, which costs two atomic counter updates and one load,
// never blocks and never allocates, and sees either the old or the new table,
// never half of one. Replaced tables are freed by a later writer once no
// reader is active, so the cycle thread never frees memory either.
//
// Writers of one cell must be serialised by the owner's lock (a read-modify-
// publish sequence is not atomic on its own); the cell's mutex only guards its
// list of replaced tables and is always taken last.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

template <typename T>
class BxSnapshotCell {
 public:
  BxSnapshotCell() : current_(new T()) {}
  ~BxSnapshotCell() {
    delete current_.load();
    for (const T* p : retired_) delete p;
  }
  BxSnapshotCell(const BxSnapshotCell&) = delete;
  BxSnapshotCell& operator=(const BxSnapshotCell&) = delete;

  // Keeps the table it was given alive while it lives.
  class Reader {
   public:
    explicit Reader(const BxSnapshotCell& cell) noexcept : cell_(&cell) {
      cell_->readers_.fetch_add(1, std::memory_order_seq_cst);
      table_ = cell_->current_.load(std::memory_order_seq_cst);
    }
    ~Reader() {
      if (cell_) cell_->readers_.fetch_sub(1, std::memory_order_seq_cst);
    }
    Reader(Reader&& o) noexcept : cell_(o.cell_), table_(o.table_) { o.cell_ = nullptr; }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    Reader& operator=(Reader&&) = delete;

    const T& operator*() const noexcept { return *table_; }
    const T* operator->() const noexcept { return table_; }
    const T* get() const noexcept { return table_; }

   private:
    const BxSnapshotCell* cell_;
    const T* table_;
  };

  Reader read() const noexcept { return Reader(*this); }

  // Swaps next in. The caller holds the owner's writer lock.
  void publish(std::unique_ptr<T> next) {
    std::lock_guard<std::mutex> lock(retired_lock_);
    retired_.reserve(retired_.size() + 1);  // may throw before anything changed
    const T* old = current_.exchange(next.release(), std::memory_order_seq_cst);
    retired_.push_back(old);
    // A reader that still holds an old table was counted before its load, so
    // a zero here (seq_cst after the exchange) means every later reader loads
    // the new table and every earlier one has finished.
    if (readers_.load(std::memory_order_seq_cst) == 0) {
      for (const T* p : retired_) delete p;
      retired_.clear();
    }
  }

  // A copy of the current table to modify and publish.
  std::unique_ptr<T> copy() const { return std::make_unique<T>(*read()); }

 private:
  std::atomic<const T*> current_;
  mutable std::atomic<int64_t> readers_{0};
  std::mutex retired_lock_;  // guards retired_; innermost lock
  std::vector<const T*> retired_;
};
