// The scan before a program runs: every line is tokenized once (a line of
// its own, so an unclosed comment never reaches the next one) and the
// control-flow tables are built from what the lines are. Nothing is
// evaluated here; conditions are read when their line runs.

#include "interp/prescan.h"

#include <array>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "interp/interp.h"
#include "interp/numeric.h"

namespace bx::interp {

namespace {

// Returns the token count when the line has no letter; callers test the result with at_end before
// they use it as an index.
size_t first_letter(const BxLexer& lx) {
  for (size_t i = 0; !lx.at_end(i); ++i) {
    if (lx.tokens[i].kind == BxTokenKind::Letter) return i;
  }
  return lx.tokens.size();
}

// An index past the end gives false, so callers may look ahead at i + 1 without a bounds check.
bool is_letter(const BxLexer& lx, size_t i, const char* text) {
  return !lx.at_end(i) && lx.tokens[i].kind == BxTokenKind::Letter && lx.tokens[i].text == text;
}

bool is_number(const BxLexer& lx, size_t i) {
  return !lx.at_end(i) && lx.tokens[i].kind == BxTokenKind::Number;
}

// From i, past one bracketed part (nested brackets counted); false when the
// line holds no bracket there.
bool skip_brackets(const BxLexer& lx, size_t& i) {
  // The depth is tested only after an opening bracket was seen, so tokens before it are passed
  // over as well. In "[[1]+2]" the depth runs 1, 2, 1, 0, and i ends one past the last bracket.
  int depth = 0;
  bool seen = false;
  for (; !lx.at_end(i); ++i) {
    const BxTokenKind k = lx.tokens[i].kind;
    if (k == BxTokenKind::LBracket) {
      ++depth;
      seen = true;
    } else if (k == BxTokenKind::RBracket) {
      --depth;
    }
    if (seen && depth <= 0) {
      ++i;
      return true;
    }
  }
  // A bracket left open still gives true, with i at the end of the line; the caller then finds no
  // DO or THEN there and rejects the line.
  return seen;
}

// The first letters of O words, N words, WHILE, END, ELSE, ENDIF and IF, in
// either case.
constexpr auto kFlowLetters = [] {
  // A classifier that learns a keyword without any of these letters needs a new letter here, or
  // may_steer_flow drops its lines before they are tokenized.
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view("ONWEIonwei")) table[c] = true;
  return table;
}();

}  // namespace

// The whole word must match, so ELSE and ELSEIF can't be confused and the order of the table
// doesn't matter.
BxOKind o_keyword_kind(std::string_view keyword) {
  static const std::pair<const char*, BxOKind> kKeywords[] = {
      {"SUB", BxOKind::Sub},       {"ENDSUB", BxOKind::EndSub},
      {"CALL", BxOKind::Call},     {"IF", BxOKind::If},
      {"ELSEIF", BxOKind::ElseIf}, {"ELSE", BxOKind::Else},
      {"ENDIF", BxOKind::EndIf},   {"DO", BxOKind::Do},
      {"WHILE", BxOKind::While},   {"ENDWHILE", BxOKind::EndWhile},
      {"BREAK", BxOKind::Break},   {"CONTINUE", BxOKind::Continue},
      {"RETURN", BxOKind::Return}};
  for (const auto& [name, kind] : kKeywords) {
    if (keyword == name) return kind;
  }
  return BxOKind::None;
}

bool may_steer_flow(std::string_view text) {
  for (char c : text) {
    if (kFlowLetters[static_cast<unsigned char>(c)]) return true;
  }
  return false;
}

std::optional<BxOWordLine> classify_oword_line(const BxLexer& lx) {
  // The first O may stand anywhere, so an N number can come before it. The O of "DO1" is found
  // too: it reads as name "1" with an empty keyword, and the None test below rejects it.
  size_t i = 0;
  while (!lx.at_end(i) && !is_letter(lx, i, "O")) ++i;
  if (lx.at_end(i)) return std::nullopt;
  ++i;
  BxOWordLine out;
  if (!lx.at_end(i) && lx.tokens[i].kind == BxTokenKind::LAngle) {
    // The name is the joined text of the tokens between the angle brackets. Without a closing one
    // the loop runs to the end of the line, no keyword is left and the line is rejected.
    for (++i; !lx.at_end(i) && lx.tokens[i].kind != BxTokenKind::RAngle; ++i) out.name += lx.tokens[i].text;
    if (!lx.at_end(i)) ++i;
  } else if (is_number(lx, i)) {
    out.name = lx.tokens[i++].text;
  } else {
    return std::nullopt;
  }
  std::string keyword;
  // Letters are single tokens, so the keyword is put together until something else comes: "O100 IF
  // [#1 GT 0]" stops at the bracket with IF.
  for (; !lx.at_end(i) && lx.tokens[i].kind == BxTokenKind::Letter; ++i) keyword += lx.tokens[i].text;
  out.kind = o_keyword_kind(keyword);
  if (out.kind == BxOKind::None) return std::nullopt;
  return out;
}

std::optional<int32_t> program_number_of(const BxLexer& lx) {
  size_t i = 0;
  if (is_letter(lx, i, "N") && is_number(lx, i + 1)) i += 2;
  if (!is_letter(lx, i, "O") || !is_number(lx, i + 1)) return std::nullopt;
  const double value = lx.tokens[i + 1].value;
  for (i += 2; !lx.at_end(i); ++i) {
    // Only comments may follow the number. "N10 O1000 (part)" gives 1000, but "O100 SUB" or "O100
    // G1" is no program number.
    if (lx.tokens[i].kind != BxTokenKind::Comment) return std::nullopt;
  }
  return round_half_up_int(value);
}

std::optional<int32_t> n_number_of(const BxLexer& lx) {
  size_t i = 0;
  while (!lx.at_end(i) && !is_letter(lx, i, "N")) ++i;
  // Only the first N counts. In "END1" it is followed by D, so the line gives no label, and no
  // later N is tried.
  if (lx.at_end(i) || !is_number(lx, i + 1)) return std::nullopt;
  return trunc_int(lx.tokens[i + 1].value);
}

// label is written only when the result is While or End, so the caller sets it beforehand.
BxLoopLine classify_while_line(const BxLexer& lx, int32_t& label) {
  const size_t f = first_letter(lx);
  if (lx.at_end(f)) return BxLoopLine::None;
  const std::string w = lx.word_at(f, 8);
  if (w.rfind("WHILE", 0) == 0) {
    // W, H, I, L and E are one token each, so the condition is searched from five tokens on.
    size_t i = f + 5;
    if (!skip_brackets(lx, i)) return BxLoopLine::None;
    size_t after = i;
    if (lx.word_at(i, 8, after) != "DO" || !is_number(lx, after)) return BxLoopLine::None;
    label = trunc_int(lx.tokens[after].value);
    return BxLoopLine::While;
  }
  // The word must be exactly END, which keeps ENDIF out; the label is the token right after E, N
  // and D.
  if (w == "END" && is_number(lx, f + 3)) {
    label = trunc_int(lx.tokens[f + 3].value);
    return BxLoopLine::End;
  }
  return BxLoopLine::None;
}

BxBranchLine classify_if_line(const BxLexer& lx) {
  const size_t f = first_letter(lx);
  if (lx.at_end(f)) return BxBranchLine::None;
  const std::string w = lx.word_at(f, 8);
  if (w == "IF" || (w.size() > 2 && w.rfind("IF", 0) == 0 && w[2] != 'O')) {
    size_t i = f + 2;
    if (!skip_brackets(lx, i)) return BxBranchLine::None;
    // An IF without THEN, such as "IF [#1 GT 0] GOTO 10", is no branch line. If it were recorded,
    // it would take the ENDIF of an IF around it.
    return lx.word_at(i, 8) == "THEN" ? BxBranchLine::If : BxBranchLine::None;
  }
  if (w == "ELSE") return BxBranchLine::Else;
  if (w.rfind("ENDIF", 0) == 0) return BxBranchLine::EndIf;
  return BxBranchLine::None;
}

}  // namespace bx::interp

namespace {

using bx::interp::BxBranchLine;
using bx::interp::BxLoopLine;

// One O word line. The line is the zero-based index into the program, as in all the flow tables
// filled here.
struct ORecord {
  int32_t line;
  std::string name;
  BxOKind kind;
};

// What each line is, from one tokenizing pass.
struct ScannedLines {
  std::vector<ORecord> owords;
  std::vector<std::pair<int32_t, BxLoopLine>> loops;  // with labels below
  // Runs in step with loops: loop_labels[k] is the label of loops[k], so both must be appended
  // together.
  std::vector<int32_t> loop_labels;
  std::vector<std::pair<int32_t, BxBranchLine>> branches;
};

// Each label has its own stack, so an END2 can't close a DO1, and a label may be used again
// further down. An END with nothing open is ignored, and a WHILE without END gets no entry.
void pair_fanuc_loops(const ScannedLines& s, BxFlowTables& t) {
  std::unordered_map<int32_t, std::vector<int32_t>> open;  // label -> WHILE lines
  for (size_t k = 0; k < s.loops.size(); ++k) {
    const auto [line, kind] = s.loops[k];
    auto& stack = open[s.loop_labels[k]];
    if (kind == BxLoopLine::While) {
      stack.push_back(line);
    } else if (!stack.empty()) {
      t.fanuc_while_end[stack.back()] = line;
      t.fanuc_end_while[line] = stack.back();
      stack.pop_back();
    }
  }
}

// ELSE and ENDIF belong to the latest IF still open. Jumps are entered only at ENDIF, so an IF
// that is never closed has none.
void pair_fanuc_branches(const ScannedLines& s, BxFlowTables& t) {
  std::vector<std::pair<int32_t, int32_t>> open;  // (IF line, ELSE line or -1)
  for (const auto& [line, kind] : s.branches) {
    if (kind == BxBranchLine::If) {
      open.emplace_back(line, -1);
    } else if (kind == BxBranchLine::Else) {
      if (!open.empty()) open.back().second = line;
    } else if (!open.empty()) {
      const auto [if_line, else_line] = open.back();
      open.pop_back();
      if (else_line >= 0) {
        // Targets lie one past the line found. IF on 3, ELSE on 6 and ENDIF on 9 give 3 -> 7 and 6
        // -> 10; without the ELSE, 3 -> 10. When ENDIF is the last line, the target equals the
        // number of lines.
        t.fanuc_if_jump[if_line] = else_line + 1;
        t.fanuc_else_jump[else_line] = line + 1;
      } else {
        t.fanuc_if_jump[if_line] = line + 1;
      }
    }
  }
}

// The records of one name, in file order.
using NameRecords = std::vector<const ORecord*>;

// The first record after position r with one of the kinds, or null.
const ORecord* next_of(const NameRecords& recs, size_t r, std::initializer_list<BxOKind> kinds) {
  // Nesting is not counted: the first match wins. Blocks inside one another are told apart by
  // their names, as each list holds the records of a single name.
  for (size_t k = r + 1; k < recs.size(); ++k) {
    for (BxOKind kind : kinds) {
      if (recs[k]->kind == kind) return recs[k];
    }
  }
  return nullptr;
}

void link_branches(const NameRecords& recs, size_t r, BxFlowTables& t) {
  const ORecord& rec = *recs[r];
  if (rec.kind == BxOKind::If || rec.kind == BxOKind::ElseIf) {
    if (auto* n = next_of(recs, r, {BxOKind::ElseIf, BxOKind::Else, BxOKind::EndIf})) {
      t.o_next_branch[rec.line] = n->line;
    }
  }
  if (rec.kind == BxOKind::If || rec.kind == BxOKind::ElseIf || rec.kind == BxOKind::Else) {
    if (auto* e = next_of(recs, r, {BxOKind::EndIf})) {
      if (rec.kind == BxOKind::Else) t.o_next_branch[rec.line] = e->line;
      t.o_chain_endif[rec.line] = e->line;
    }
  }
  // Records are visited in file order, so the last ENDIF of a name is the one kept.
  if (rec.kind == BxOKind::EndIf) t.o_endif_of[rec.name] = rec.line;
}

// A loop: CONTINUE goes to test, BREAK to end + 1.
struct OLoop {
  // The body lies strictly between first and end. WHILE ... ENDWHILE has first equal to test; DO
  // ... WHILE has test equal to end.
  int32_t first, test, end;
};

// Works in two passes, because a DO loop is known only once its WHILE is reached, which is after
// the BREAK and CONTINUE lines in its body.
void link_loops(const NameRecords& recs, BxFlowTables& t) {
  std::vector<OLoop> loops;
  for (size_t r = 0; r < recs.size(); ++r) {
    const ORecord& rec = *recs[r];
    if (rec.kind == BxOKind::Sub) {
      if (auto* e = next_of(recs, r, {BxOKind::EndSub})) t.o_sub_end[rec.line] = e->line;
    }
    if (rec.kind != BxOKind::While) continue;
    // A later ENDWHILE of the same name decides that this WHILE opens a loop; only without one is
    // it taken as the end of a DO.
    if (auto* e = next_of(recs, r, {BxOKind::EndWhile})) {
      t.o_while_end[rec.line] = e->line;
      t.o_end_while[e->line] = rec.line;
      loops.push_back({rec.line, rec.line, e->line});
      continue;
    }
    // A WHILE without ENDWHILE closes the nearest DO before it.
    for (size_t k = r; k-- > 0;) {
      if (recs[k]->kind == BxOKind::Do) {
        t.o_do_of[rec.line] = recs[k]->line;
        loops.push_back({recs[k]->line, rec.line, rec.line});
        break;
      }
    }
  }
  for (const ORecord* rec : recs) {
    if (rec->kind != BxOKind::Break && rec->kind != BxOKind::Continue) continue;
    const OLoop* inner = nullptr;
    for (const OLoop& l : loops) {
      // Of the loops around the line, the one that starts last is the innermost.
      if (l.first < rec->line && rec->line < l.end && (!inner || l.first > inner->first)) inner = &l;
    }
    // With DO on 4 and WHILE on 8, BREAK goes to 9 and CONTINUE to 8; with WHILE on 4 and ENDWHILE
    // on 8, to 9 and 4. Outside a loop of its name the line gets no entry.
    if (inner != nullptr) t.o_jump_of[rec->line] = rec->kind == BxOKind::Break ? inner->end + 1 : inner->test;
  }
}

void link_owords(const std::vector<ORecord>& recs, BxFlowTables& t) {
  // The lists hold pointers into recs, so recs must not grow or move while they are in use.
  std::unordered_map<std::string, NameRecords> by_name;
  for (const ORecord& rec : recs) {
    if (rec.kind == BxOKind::Sub || rec.kind == BxOKind::If || rec.kind == BxOKind::While) {
      // When a name is used more than once, the later line replaces the earlier one, here and in
      // the two tables below.
      t.o_targets[rec.name] = rec.line;
    }
    if (rec.kind == BxOKind::Sub) t.o_sub_of[rec.name] = rec.line;
    if (rec.kind == BxOKind::While) t.o_while_of[rec.name] = rec.line;
    by_name[rec.name].push_back(&rec);
  }
  for (const auto& [name, named] : by_name) {
    for (size_t r = 0; r < named.size(); ++r) link_branches(named, r, t);
    link_loops(named, t);
  }
}

}  // namespace

// For callers that need only the flow tables: the cache lives just for this call.
void BxInterp::prescan(const BxProgramLines& lines) {
  BxLineCache none;
  prescan(lines, none);
}

// One pass sorts the lines into records, then the pairing steps turn these into jumps. Pairing has
// to wait for the end of the pass, since a jump may lead to a line further down.
void BxInterp::prescan(const BxProgramLines& lines, BxLineCache& cache) {
  // Nothing of a program scanned earlier may stay in the tables.
  flow.clear();
  ScannedLines s;
  BxLexer lx;
  std::string error;
  for (size_t j = 0; j < lines.size(); ++j) {
    const auto line = static_cast<int32_t>(j);
    if (!bx::interp::may_steer_flow(lines[j])) continue;
    lx.comment_depth = 0;
    // The lexer gets the one-based number, the tables the zero-based one. A line that can't be
    // tokenized adds nothing to the tables, and its message is dropped here.
    if (!lx.tokenize(lines[j], line + 1, error)) continue;
    // What the runner reads is the text after a block delete mark.
    int8_t level = -1;
    bx_after_block_delete(lines[j], level);
    // The tokens cover the whole line. After a block delete mark the runner reads a shorter text,
    // so they would not fit and are not handed over.
    if (level < 0) cache.read_tokens(j, lx.tokens);
    if (auto o = bx::interp::classify_oword_line(lx)) {
      // The O word test comes first; only a line without a known keyword can be a program number.
      s.owords.push_back({line, std::move(o->name), o->kind});
    } else if (auto p = bx::interp::program_number_of(lx)) {
      flow.program_numbers.emplace_back(line, *p);
    }
    // Independent of the tests around it, so "N10 O100 SUB" gives both a label and a subroutine.
    // The last line with a number wins.
    if (auto n = bx::interp::n_number_of(lx)) flow.n_labels[*n] = line;
    int32_t label = 0;
    const BxLoopLine loop = bx::interp::classify_while_line(lx, label);
    if (loop != BxLoopLine::None) {
      s.loops.emplace_back(line, loop);
      s.loop_labels.push_back(label);
    }
    const BxBranchLine branch = bx::interp::classify_if_line(lx);
    if (branch != BxBranchLine::None) s.branches.emplace_back(line, branch);
  }
  pair_fanuc_loops(s, flow);
  pair_fanuc_branches(s, flow);
  link_owords(s.owords, flow);
}
