#pragma once
// Tables that let a program jump: N labels, program numbers, WHILE/END and
// IF/ELSE/ENDIF pairs, O-word targets, and the frames of active calls. All
// line numbers are 0-based indexes into the program's lines.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Deepest nesting of O-word calls, of M98 calls within one file, and of
// subprogram files run one inside the other (each file run is a nested run
// of the runner, so this one also bounds the worker's stack).
constexpr int32_t kBxMaxCallDepth = 200;
constexpr int32_t kBxMaxFileDepth = 16;

struct BxCallFrame {
  int32_t return_index = 0;
  std::array<double, 30> saved_params{};  // #1..#30
};

struct BxSubFrame {
  int32_t sub_line = 0;
  int32_t return_index = 0;
  int32_t repeats_left = 0;
};

struct BxFlowTables {
  std::unordered_map<int32_t, int32_t> n_labels;
  std::vector<std::pair<int32_t, int32_t>> program_numbers;  // (line, number)
  std::unordered_map<int32_t, int32_t> fanuc_while_end;
  std::unordered_map<int32_t, int32_t> fanuc_end_while;
  std::unordered_map<int32_t, int32_t> fanuc_if_jump;
  std::unordered_map<int32_t, int32_t> fanuc_else_jump;
  // Last SUB, IF or WHILE of each name, whichever came last.
  std::unordered_map<std::string, int32_t> o_targets;
  std::unordered_map<int32_t, int32_t> o_next_branch;
  std::unordered_map<int32_t, int32_t> o_while_end;
  std::unordered_map<int32_t, int32_t> o_end_while;
  std::unordered_map<std::string, int32_t> o_endif_of;
  std::unordered_map<int32_t, int32_t> o_sub_end;

  // One table per construct, so a CALL never lands on an IF or WHILE that
  // shares the subroutine's name: last SUB and last WHILE of each name.
  std::unordered_map<std::string, int32_t> o_sub_of;
  std::unordered_map<std::string, int32_t> o_while_of;
  // IF, ELSEIF and ELSE line -> the ENDIF that closes that chain.
  std::unordered_map<int32_t, int32_t> o_chain_endif;
  // BREAK and CONTINUE line -> where it goes in the loop that encloses it.
  std::unordered_map<int32_t, int32_t> o_jump_of;
  // Closing WHILE of a DO ... WHILE loop -> its DO line.
  std::unordered_map<int32_t, int32_t> o_do_of;

  void clear() { *this = BxFlowTables(); }
};

// IF chains that have taken a branch, by name and call depth, so a
// recursive call's chain of the same name is a chain of its own. Few chains
// are open at a time; their places are reused, so a loop that runs an IF
// chain on every pass allocates nothing.
class BxTakenChains {
 public:
  bool contains(std::string_view name, int32_t depth) const { return find(name, depth) != nullptr; }
  void insert(std::string_view name, int32_t depth);
  // False when the chain was not taken.
  bool erase(std::string_view name, int32_t depth);
  // Every chain of one call depth (the call is left).
  void erase_depth(int32_t depth);
  void clear() { chains_.clear(); }

 private:
  struct Chain {
    std::string name;
    int32_t depth = 0;
    bool taken = false;
  };
  const Chain* find(std::string_view name, int32_t depth) const;
  std::vector<Chain> chains_;
};

// Flow state of one run.
struct BxFlowFrames {
  std::vector<BxCallFrame> call_frames;
  BxTakenChains o_taken;
  std::vector<BxSubFrame> m98_frames;
  // Subprogram files being run one inside the other (0 in the main program).
  int32_t file_depth = 0;
};
