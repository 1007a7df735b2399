#pragma once
// Saves of one file within this process, one at a time. A save takes its turn
// before it takes the snapshot that it will write and keeps it until the file
// is renamed into place, so the file always ends up holding the newest
// snapshot: with no order between them, an older snapshot could be renamed
// in last. Spellings of one file (relative, with dots, through links, a link
// to a file not there yet, another mount of its folder) share one turn;
// other files are not held up.
//
// Only another save of the same file waits for a turn, and nothing is locked
// while it waits. Other processes do not take these turns: their saves queue
// with this one for the file's flock (see platform/atomic_file.h). Each
// shared library that links this layer keeps turns of its own: the core's
// saves (configuration store, overrides) take turns with each other.

#include <string>

namespace bx::platform {

class SaveTurn {
 public:
  // Waits until no other save of the file at path holds its turn.
  explicit SaveTurn(const std::string& path);
  ~SaveTurn();
  SaveTurn(const SaveTurn&) = delete;
  SaveTurn& operator=(const SaveTurn&) = delete;

  // The file whose turn a save of path takes: the identity (device and
  // inode) of the folder of the file the save writes, links resolved as the
  // save resolves them, and the file's name there.
  static std::string file_of(const std::string& path);

  // file_of the path this turn was taken for.
  const std::string& file() const { return file_; }

 private:
  std::string file_;
};

}  // namespace bx::platform
