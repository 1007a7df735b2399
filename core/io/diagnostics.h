#pragma once
// The diagnostics store: key to number and text, in first-insertion order.
// The driver publishes its connection, system and log state here; the SDK and
// the host read it by key or enumerate it by index.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

struct BxIODiagEntry {
  std::string key;
  double value = 0.0;  // 0 when the entry was created by a text write
  std::string text;    // empty when the entry was created by a number write
};

class BxIODiagnostics {
 public:
  void set(std::string_view key, double value);
  void set_text(std::string_view key, std::string_view text);
  double get(std::string_view key) const;            // 0 when absent
  std::string get_text(std::string_view key) const;  // empty when absent
  bool has(std::string_view key) const;
  int count() const;
  // Enumeration in first-insertion order. The texts are the stored ones,
  // valid until that entry changes or the store is cleared.
  std::string key_at(int i) const;   // "" out of range
  double value_at(int i) const;      // 0 out of range
  std::string text_at(int i) const;  // "" out of range
  void clear();

 private:
  BxIODiagEntry& entry(std::string_view key);  // caller holds lock_

  // Keys are looked up as views: updating an existing key allocates nothing,
  // however long it is (the driver's stream thread updates keys every period).
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  using Index = std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>>;

  mutable std::mutex lock_;  // guards entries_ and index_; a leaf lock
  std::deque<BxIODiagEntry> entries_;
  Index index_;
};
