#pragma once
// Names of signals that someone tried to drive while no output point was bound
// to them, kept for the host to report. At most 16 distinct names are kept
// until the list is taken out.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class BxIOUnboundNames {
 public:
  static constexpr size_t kCapacity = 16;

  BxIOUnboundNames();
  // Ignores the empty name, a name already listed, and any name once the list
  // is full.
  void note(std::string_view name);
  // The same without waiting: false when the lock was busy and the name was
  // not looked at. For the planner's cycle, which must not block.
  bool try_note(std::string_view name);
  // The whole list; the store is left empty.
  std::vector<std::string> take();
  void clear();
  std::vector<std::string> names() const;  // a copy, the list stays

 private:
  void note_locked(std::string_view name);

  mutable std::mutex lock_;         // guards names_; taken after the catalogue lock, never before it
  std::vector<std::string> names_;  // capacity kept at kCapacity so noting does not grow it
};
