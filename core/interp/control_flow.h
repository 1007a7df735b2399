#pragma once
// Tables that let a program jump: N labels, program numbers, WHILE/END and
// IF/ELSE/ENDIF pairs, O-word targets, and the frames of active calls. All
// line numbers are 0-based indexes into the program's lines.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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
  std::unordered_map<std::string, int32_t> o_targets;
  std::unordered_map<int32_t, int32_t> o_next_branch;
  std::unordered_map<int32_t, int32_t> o_while_end;
  std::unordered_map<int32_t, int32_t> o_end_while;
  std::unordered_map<std::string, int32_t> o_endif_of;
  std::unordered_map<int32_t, int32_t> o_sub_end;

  void clear() { *this = BxFlowTables(); }
};

// Flow state of one run.
struct BxFlowFrames {
  std::vector<BxCallFrame> call_frames;
  std::unordered_set<std::string> o_taken;
  std::vector<BxSubFrame> m98_frames;
};
