#pragma once
// Program files in memory: the text and lines of one file, and the files a
// run calls with M98, kept with their parsed lines and flow tables for the
// rest of the run. A file called in a loop is then read and parsed once; each
// call first checks that the file has not changed on disk since.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "interp/control_flow.h"
#include "interp/line_cache.h"
#include "platform/file_stamp.h"
#include "platform/regular_file.h"

// A program file held in memory: its text and one view per line (no line
// feed, no carriage return at the end).
struct BxProgram {
  std::unique_ptr<char[]> text;
  size_t size = 0;
  std::vector<std::string_view> lines;
};

// A called file as it was read, with what the scan and the runs learnt of it.
struct BxKeptFile {
  bx::platform::FileStamp stamp;
  BxProgram program;
  BxLineCache cache;
  BxFlowTables flow;
  int32_t runs = 0;  // runs of it under way (a file that calls itself)
  // Written too shortly before it was read: a change within the same tick
  // of the file system's clock would leave the stamp as it is, so the text
  // is read again and compared before each reuse.
  bool racy = true;
};

// "Cannot open file: " + path, and why in brackets when the path names
// something other than a regular file.
std::string bx_cannot_open_text(const std::string& path, bx::platform::FileRefusal refusal);
// The folder of a file's path with its separator; empty for a bare name.
std::string bx_folder_of(const std::string& path);
// Whether a file with this stamp may still change without its stamp showing it.
bool bx_stamp_is_recent(const bx::platform::FileStamp& stamp);
// The same text in both.
bool bx_same_text(const BxProgram& a, const BxProgram& b);

class BxCalledFiles {
 public:
  // The kept file of path when its stamp is the one it was read with and no
  // run of it is under way; null otherwise. A racy one still needs its text
  // compared.
  BxKeptFile* find(const std::string& path, const bx::platform::FileStamp& now);
  // Keeps a file just read, taking its program; null (program left as it
  // is) when it cannot be checked later, a run of it is under way or the
  // kept texts would pass the limit.
  BxKeptFile* keep(const std::string& path, const bx::platform::FileStamp& stamp, BxProgram& program);
  // Forgets every file no run is under way in.
  void clear();

 private:
  std::unordered_map<std::string, std::unique_ptr<BxKeptFile>> files_;
  size_t bytes_ = 0;
};
