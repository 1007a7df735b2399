#pragma once
// Named parameters (#<name>): a map from name to value. Its entries keep
// their address while the map only grows, so the parsed lines of a program
// hold on to the entry of each name they use instead of looking it up by
// text on every pass. Whatever can move or drop entries (assignment, erase,
// clear, swap) gives the map a new stamp; a held entry counts only
// while the stamp it was taken under is still the map's.

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

class BxNamedParams : public std::unordered_map<std::string, double> {
  using Map = std::unordered_map<std::string, double>;

 public:
  BxNamedParams() = default;
  BxNamedParams(const BxNamedParams& other) : Map(other) {}
  BxNamedParams(BxNamedParams&& other) noexcept : Map(std::move(other)) { other.restamp(); }
  BxNamedParams& operator=(const BxNamedParams& other) {
    Map::operator=(other);
    restamp();
    return *this;
  }
  BxNamedParams& operator=(BxNamedParams&& other) noexcept {
    Map::operator=(std::move(other));
    restamp();
    other.restamp();
    return *this;
  }
  ~BxNamedParams() = default;

  template <typename... A>
  auto erase(A&&... a) {
    restamp();
    return Map::erase(std::forward<A>(a)...);
  }
  // Node handles would move entries between maps behind the stamps' back.
  template <typename... A>
  void extract(A&&...) = delete;
  template <typename... A>
  void merge(A&&...) = delete;
  void clear() noexcept {
    restamp();
    Map::clear();
  }
  void swap(BxNamedParams& other) noexcept {
    Map::swap(other);
    restamp();
    other.restamp();
  }

  // Unique in the process: no two maps, and no two stable periods of one
  // map, share a stamp.
  uint64_t stamp() const { return stamp_; }

 private:
  static uint64_t next_stamp() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  void restamp() { stamp_ = next_stamp(); }

  uint64_t stamp_ = next_stamp();
};
