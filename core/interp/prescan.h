#pragma once
// Line classification for the scan that builds the control-flow tables before
// a program runs. Each reads the tokens of one line (nothing is evaluated),
// so the tables know every label, loop, branch and subroutine before the first
// line executes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "interp/block.h"
#include "interp/lexer.h"

namespace bx::interp {

struct BxOWordLine {
  std::string name;
  BxOKind kind = BxOKind::None;
};

enum class BxLoopLine : int32_t { None, While, End };
enum class BxBranchLine : int32_t { None, If, Else, EndIf };

// False only for a line none of the classifiers below can match: one without
// the letters O, N, W, E and I. Most lines of a long program are moves, and
// this lets the scan pass them without tokenizing.
bool may_steer_flow(std::string_view text);
// The kind an O word keyword names (upper case), None for another word.
BxOKind o_keyword_kind(std::string_view keyword);
// "O<name> KEYWORD" or "O123 KEYWORD" with a known keyword.
std::optional<BxOWordLine> classify_oword_line(const BxLexer& lx);
// A line of only an optional N number, O number and comments: the program
// number (O value rounded).
std::optional<int32_t> program_number_of(const BxLexer& lx);
// The N number of the line's first N.
std::optional<int32_t> n_number_of(const BxLexer& lx);
// WHILE [...] DO n or END n, starting at the line's first letter.
BxLoopLine classify_while_line(const BxLexer& lx, int32_t& label);
// IF [...] THEN, ELSE or ENDIF, starting at the line's first letter.
BxBranchLine classify_if_line(const BxLexer& lx);

}  // namespace bx::interp
