// Runs program text: whole files, ranges of lines of a scanned program, and
// operator lines. Between lines the runner honours abort, block delete,
// single block, program stops, the program end and the iteration limit. The
// state lock is held for one line at a time, so host threads can read and
// change the state between lines and while the run is paused.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "interp/interp.h"
#include "interp/planner_link.h"
#include "platform/regular_file.h"

namespace {

bool is_blank(std::string_view s) { return bx_is_blank(s); }

// The most read between two looks at a stop request.
constexpr size_t kReadPiece = size_t{1} << 20;

}  // namespace

// A block from the interpreter's pool for the current nesting level.
class BxScratchBlock {
 public:
  explicit BxScratchBlock(BxInterp& interp) : interp_(interp) {
    auto& pool = interp_.block_pool_;
    if (interp_.block_depth_ == pool.size()) pool.push_back(std::make_unique<BxBlock>());
    block_ = pool[interp_.block_depth_++].get();
  }
  ~BxScratchBlock() { --interp_.block_depth_; }
  BxScratchBlock(const BxScratchBlock&) = delete;
  BxScratchBlock& operator=(const BxScratchBlock&) = delete;
  BxBlock& get() { return *block_; }

 private:
  BxInterp& interp_;
  BxBlock* block_;
};

BxResult<void> BxInterp::load_program(const std::string& path, BxProgram& out) const {
  bx::platform::RegularFileReader file(path);
  if (!file.is_open()) return bx_error(kBxErrIo, bx_cannot_open_text(path, file.refusal()), 0);
  out.lines.clear();
  // Read straight into a buffer of the known size, not cleared first: a long
  // program would be written twice. A file that grows while it is read is
  // read on in pieces. Between pieces a stop is looked at, so a stop never
  // waits for the end of a long file.
  const size_t size = file.size();
  out.text = std::make_unique_for_overwrite<char[]>(size);
  out.size = 0;
  std::string more;
  char piece[65536];
  for (;;) {
    if (aborting()) {
      out = BxProgram();
      return BxResult<void>();
    }
    const bool sized = out.size < size;
    char* into = sized ? out.text.get() + out.size : piece;
    const long n = file.read(into, sized ? std::min(size - out.size, kReadPiece) : sizeof piece);
    if (n < 0) return bx_error(kBxErrIo, "Cannot read file: " + path, 0);
    if (n == 0) break;
    if (sized) {
      out.size += static_cast<size_t>(n);
    } else {
      more.append(piece, static_cast<size_t>(n));
    }
  }
  if (!more.empty()) {
    auto all = std::make_unique_for_overwrite<char[]>(out.size + more.size());
    std::memcpy(all.get(), out.text.get(), out.size);
    std::memcpy(all.get() + out.size, more.data(), more.size());
    out.text = std::move(all);
    out.size += more.size();
  }

  const std::string_view all(out.text.get(), out.size);
  out.lines.reserve(static_cast<size_t>(std::count(all.begin(), all.end(), '\n')) + 1);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = all.size();
    size_t len = end - start;
    if (len > 0 && all[start + len - 1] == '\r') --len;
    out.lines.push_back(all.substr(start, len));
    start = last ? all.size() : end + 1;
  }
  return BxResult<void>();
}

void BxInterp::start_file(const std::string& path, const BxProgramLines& lines, BxLineCache& cache) {
  BxStateGuard guard(state_lock_);
  program_folder = bx_folder_of(path);
  cache.start(lines);
  prescan(lines, cache);
  frames.m98_frames.clear();
}

BxResult<void> BxInterp::run_file(const std::string& path) {
  BxProgram program;
  auto loaded = load_program(path, program);
  if (!loaded.ok() || aborting()) return loaded;
  BxLineCache cache;
  start_file(path, program.lines, cache);
  return run_lines(program.lines, cache, 0, -1);
}

BxResult<void> BxInterp::run_called_file(const std::string& path) {
  // Taken before the read: a change made while the file is read shows as a
  // changed file at the next call.
  const bx::platform::FileStamp stamp = bx::platform::file_stamp(path);
  BxKeptFile* kept = nullptr;
  {
    BxStateGuard guard(state_lock_);
    kept = called_files_.find(path, stamp);
  }
  BxProgram program;
  if (kept == nullptr || kept->racy) {
    auto loaded = load_program(path, program);
    if (!loaded.ok() || aborting()) return loaded;
    if (kept != nullptr) {
      if (bx_same_text(kept->program, program)) {
        kept->racy = bx_stamp_is_recent(stamp);
      } else {
        kept = nullptr;
      }
    }
  }
  if (kept != nullptr) {
    BxStateGuard guard(state_lock_);
    program_folder = bx_folder_of(path);
    flow = kept->flow;
    frames.m98_frames.clear();
  } else {
    {
      BxStateGuard guard(state_lock_);
      kept = called_files_.keep(path, stamp, program);
    }
    if (kept == nullptr) {
      BxLineCache cache;
      start_file(path, program.lines, cache);
      return run_lines(program.lines, cache, 0, -1);
    }
    start_file(path, kept->program.lines, kept->cache);
    BxStateGuard guard(state_lock_);
    kept->flow = flow;
  }
  ++kept->runs;
  auto result = run_lines(kept->program.lines, kept->cache, 0, -1);
  --kept->runs;
  return result;
}

BxResult<void> BxInterp::run_lines(const BxProgramLines& lines, int32_t start, int32_t stop) {
  BxLineCache cache;
  cache.start(lines);
  return run_lines(lines, cache, start, stop);
}

BxResult<void> BxInterp::run_lines(const BxProgramLines& lines, BxLineCache& cache, int32_t start,
                                   int32_t stop) {
  {
    BxStateGuard guard(state_lock_);
    if (!keep_flow_frames) {
      frames.call_frames.clear();
      frames.o_taken.clear();
    }
    keep_flow_frames = false;
    // A subprogram file (M98) runs inside the program: no new start, and the
    // skipped lines count on.
    const bool sub_file = frames.file_depth > 0;
    if (!sub_file) {
      skipped_lines = 0;
      first_skipped_line = -1;
      called_files_.clear();
    }
    program_ended = false;
    stop_line_reached = false;
    stop_requested = false;
    if (sink_ != nullptr && start == 0 && !sub_file) sink_->program_start();
  }
  const int64_t limit = config_.max_iterations > 0 ? config_.max_iterations : kBxDefaultMaxIterations;
  const auto count = static_cast<int32_t>(lines.size());
  int32_t index = start < 0 ? 0 : start;
  int64_t iterations = 0;

  // Held from line to line; host threads that wait for it get it between
  // lines.
  state_lock_.let_waiters_in();
  BxStateGuard guard(state_lock_);
  while (index < count) {
    state_lock_.yield_to_waiters();
    if (abort_.load(std::memory_order_relaxed)) break;
    // Flow lines and failing lines count too: a loop that draws nothing
    // must stop as promptly as one that draws.
    if (run_check_stops(false)) break;
    if (index == stop) {
      stop_line_reached = true;
      break;
    }
    if (++iterations > limit) return bx_error_gcode("Max iteration limit reached", line_counter);
    line_counter = index + 1;
    const int32_t here = index;
    if (auto err = run_program_line(lines, cache, index)) {
      if (!keep_going) return std::move(*err);
      if (first_skipped_line < 0) first_skipped_line = line_counter;
      ++skipped_lines;
      index = here + 1;
      continue;
    }
    if (program_ended) break;
    if (!keep_going && !replaying && (stop_requested || single_block_.load(std::memory_order_relaxed))) {
      if (auto err = flush_thread_passes()) return std::move(*err);
      stop_requested = false;
      if (!abort_.load()) {
        BxStateUnlocked unlocked(state_lock_);
        pause();
      }
      if (abort_.load()) break;
    }
    stop_requested = false;
  }
  return end_of_run();
}

bool BxInterp::run_check_stops(bool looping) {
  if (!run_check || !run_check(looping)) return false;
  request_abort();
  return true;
}

// Blank lines and lines under a block delete that is on give skip.
BxMaybeError BxInterp::read_program_line(const BxProgramLines& lines, BxLineCache& cache, int32_t index,
                                         BxBlock& block, bool& skip) {
  skip = true;
  const uint32_t deleted = block_delete_mask_.load(std::memory_order_relaxed);
  if (cache.enabled()) {
    const BxLineCache::Entry& e = cache.entry(static_cast<size_t>(index), lines[index]);
    if (e.delete_level >= 0 && ((deleted >> e.delete_level) & 1u) != 0) return std::nullopt;
    switch (e.kind) {
      case BxLineCache::Kind::Blank:
        return std::nullopt;
      case BxLineCache::Kind::Code:
        skip = false;
        return run_steps(cache, e.start, block);
      case BxLineCache::Kind::Walk:
        skip = false;
        return walk_tokens(cache.walked[static_cast<size_t>(e.start)], block);
      case BxLineCache::Kind::LexError:
        return bx_error(kBxErrParse, cache.store.errors[static_cast<size_t>(e.start)].message, line_counter);
      default:
        break;  // parsed from the text, below
    }
  }
  std::string_view text = lines[index];
  if (is_blank(text)) return std::nullopt;
  int8_t level = -1;
  text = bx_after_block_delete(text, level);
  if (level >= 0 && (((deleted >> level) & 1u) != 0 || is_blank(text))) return std::nullopt;
  skip = false;
  return parse_block_into(text, block);
}

BxMaybeError BxInterp::run_program_line(const BxProgramLines& lines, BxLineCache& cache, int32_t& index) {
  BxScratchBlock scratch(*this);
  BxBlock& block = scratch.get();
  bool skip = false;
  if (auto err = read_program_line(lines, cache, index, block, skip)) return err;
  if (skip) {
    ++index;
    return std::nullopt;
  }
  if (block.percent) {
    ++index;
    return std::nullopt;
  }
  if (block.is_flow_line()) {
    auto r = fanuc_flow(block, index, lines);
    return r.ok() ? BxMaybeError() : BxMaybeError(r.error());
  }
  if (block.o_kind != BxOKind::None) {
    auto r = oword_flow(block, index);
    return r.ok() ? BxMaybeError() : BxMaybeError(r.error());
  }
  if (block.m98 || block.m99) {
    auto r = fanuc_flow(block, index, lines);
    return r.ok() ? BxMaybeError() : BxMaybeError(r.error());
  }
  if (auto err = execute_block(block)) return err;
  ++index;
  return std::nullopt;
}

BxResult<void> BxInterp::end_of_run() {
  BxStateGuard guard(state_lock_);
  if (frames.file_depth == 0) called_files_.clear();
  if (abort_.load()) discard_thread_request();
  if (auto err = flush_thread_passes()) return std::move(*err);
  if (auto err = comp_flush(false)) return std::move(*err);
  return BxResult<void>();
}

void BxInterp::pause() {
  bx::interp::planner_enter_wait(planner_);
  {
    std::unique_lock<std::mutex> lock(pause_mutex_);
    resume_requested_ = false;
    paused_.store(true);
    // abort_ is set under pause_mutex_ by stop(), so this wait cannot miss it.
    pause_wakeup_.wait(lock, [this] { return resume_requested_ || abort_.load(); });
    resume_requested_ = false;
    paused_.store(false);
  }
  bx::interp::planner_leave_wait(planner_);
}

BxResult<void> BxInterp::run_line(std::string_view text) { return run_text_lines(text); }

BxResult<void> BxInterp::run_macro_line(std::string_view text) {
  BxStateGuard guard(state_lock_);
  const bool previous = macro_line;
  macro_line = true;
  auto result = run_text_lines(text);
  macro_line = previous;
  return result;
}

BxResult<void> BxInterp::run_text_lines(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (is_blank(piece)) continue;

    // An aborted job (stop) must not go on moving the machine line by line.
    if (abort_.load(std::memory_order_relaxed)) break;
    state_lock_.let_waiters_in();
    BxStateGuard guard(state_lock_);
    if (!macro_line) ++line_counter;
    BxScratchBlock scratch(*this);
    BxBlock& block = scratch.get();
    BxMaybeError err = parse_block_into(piece, block);
    if (!err) err = execute_block(block);
    if (err) {
      stop_requested = false;
      return std::move(*err);
    }
  }
  BxStateGuard guard(state_lock_);
  auto err = flush_thread_passes();
  stop_requested = false;
  if (err) return std::move(*err);
  return BxResult<void>();
}
