#pragma once
// A list that grows at its end in chunks of a fixed number of elements: an
// element never moves once added, nothing is copied as the list grows, and
// a list of many large elements costs one allocation per chunk. Compensation
// holds a whole section of moves in one.

#include <cstddef>
#include <utility>
#include <vector>

namespace bx::interp {

template <class T, size_t kChunk = 256>
class ChunkedList {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return chunks_[i / kChunk][i % kChunk]; }
  const T& operator[](size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(T value) { emplace_back(std::move(value)); }
  // A new element at the end, made in its place from the arguments (an
  // aggregate's first members).
  template <class... Args>
  T& emplace_back(Args&&... args) {
    const size_t chunk = size_ / kChunk;
    if (chunk == chunks_.size()) {
      chunks_.emplace_back();
      chunks_.back().reserve(kChunk);
    }
    ++size_;
    return chunks_[chunk].emplace_back(std::forward<Args>(args)...);
  }
  void pop_back() {
    chunks_[(size_ - 1) / kChunk].pop_back();
    --size_;
  }
  // Keeps the first elements; the chunks stay for the list to grow again.
  void truncate(size_t n) {
    while (size_ > n) pop_back();
  }
  // Empties the list, keeping its chunks for the next use (up to a bound):
  // filling memory already had is far cheaper than asking for new.
  void clear() {
    truncate(0);
    if (chunks_.size() > kKeptChunks) chunks_.resize(kKeptChunks);
  }

  template <class List, class Value>
  class Iter {
   public:
    Iter(List* list, size_t i) : list_(list), i_(i) {}
    Value& operator*() const { return (*list_)[i_]; }
    Value* operator->() const { return &(*list_)[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iter& o) const { return i_ != o.i_; }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    List* list_;
    size_t i_;
  };
  using iterator = Iter<ChunkedList, T>;
  using const_iterator = Iter<const ChunkedList, const T>;
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  static constexpr size_t kKeptChunks = (size_t{256} << 20) / (kChunk * sizeof(T)) + 1;
  std::vector<std::vector<T>> chunks_;
  size_t size_ = 0;
};

}  // namespace bx::interp
