// The flow steps: a flow line never executes its words, it only moves the
// runner's line index (GOTO, WHILE/DO/END, IF/THEN/ELSE/ENDIF, M98/M99 and
// the O-word constructs). Jumps use the tables built by the scan, so they cost
// the same at any distance.

#include "interp/handler_support.h"
#include "interp/interp.h"
#include "interp/subroutines.h"

using bx::interp::concat;
using bx::interp::int_text;

namespace {

using Jumps = std::unordered_map<int32_t, int32_t>;

// The mapped line plus offset, or the next line when the map has none.
int32_t jump_or_next(const Jumps& map, int32_t index, int32_t offset) {
  const auto it = map.find(index);
  return it == map.end() ? index + 1 : it->second + offset;
}

bool condition_true(const BxBlock& b) { return b.has_value && b.value != 0.0; }

BxResult<void> go_to_label(const BxFlowTables& t, const BxBlock& b, int32_t& index) {
  const auto it = t.n_labels.find(b.goto_target);
  if (it == t.n_labels.end()) {
    const char* what = b.goto_if ? "IF-GOTO target N" : "GOTO target N";
    return bx_error_gcode(concat({what, int_text(b.goto_target), " not found"}), b.line);
  }
  index = it->second;
  return BxResult<void>();
}

}  // namespace

BxResult<void> BxInterp::fanuc_flow(const BxBlock& b, int32_t& index, const BxProgramLines& lines) {
  if (b.has_goto) {
    if (b.goto_if && !condition_true(b)) {
      ++index;
      return BxResult<void>();
    }
    return go_to_label(flow, b, index);
  }
  if (b.while_do) {
    index = condition_true(b) ? index + 1 : jump_or_next(flow.fanuc_while_end, index, 1);
  } else if (b.end_loop) {
    index = jump_or_next(flow.fanuc_end_while, index, 0);
  } else if (b.then) {
    index = condition_true(b) ? index + 1 : jump_or_next(flow.fanuc_if_jump, index, 0);
  } else if (b.else_line) {
    index = jump_or_next(flow.fanuc_else_jump, index, 0);
  } else if (b.endif_line) {
    ++index;
  } else if (b.m98) {
    return bx::interp::call_m98(*this, b, index);
  } else if (b.m99) {
    bx::interp::return_m99(*this, index, static_cast<int32_t>(lines.size()));
  } else {
    ++index;
  }
  return BxResult<void>();
}

namespace {

int32_t call_depth(const BxInterp& in) { return static_cast<int32_t>(in.frames.call_frames.size()); }

// IF and ELSEIF: a true condition takes the branch and marks the chain.
void test_branch(BxInterp& in, const BxBlock& b, int32_t& index) {
  if (condition_true(b)) {
    in.frames.o_taken.insert(b.o_name, call_depth(in));
    ++index;
    return;
  }
  in.frames.o_taken.erase(b.o_name, call_depth(in));
  index = jump_or_next(in.flow.o_next_branch, index, 0);
}

// An ELSEIF or ELSE reached after a taken branch leaves the chain: past the
// ENDIF of its own chain.
bool leave_taken_chain(BxInterp& in, const BxBlock& b, int32_t& index) {
  if (!in.frames.o_taken.erase(b.o_name, call_depth(in))) return false;
  const auto own = in.flow.o_chain_endif.find(index);
  if (own != in.flow.o_chain_endif.end()) {
    index = own->second + 1;
  } else {
    const auto last = in.flow.o_endif_of.find(b.o_name);
    index = last == in.flow.o_endif_of.end() ? index + 1 : last->second + 1;
  }
  return true;
}

// WHILE: an ENDWHILE loop is left past its ENDWHILE; the closing WHILE of a
// DO loop goes back to the line after its DO while the condition holds.
void test_loop(const BxFlowTables& t, const BxBlock& b, int32_t& index) {
  const auto do_line = t.o_do_of.find(index);
  if (do_line != t.o_do_of.end()) {
    index = condition_true(b) ? do_line->second + 1 : index + 1;
    return;
  }
  index = condition_true(b) ? index + 1 : jump_or_next(t.o_while_end, index, 1);
}

// BREAK and CONTINUE reach the loop that encloses them; one outside any loop
// of its name goes by the name's last WHILE.
void leave_or_repeat_loop(const BxFlowTables& t, const BxBlock& b, int32_t& index) {
  const auto own = t.o_jump_of.find(index);
  if (own != t.o_jump_of.end()) {
    index = own->second;
    return;
  }
  const auto w = t.o_while_of.find(b.o_name);
  if (w == t.o_while_of.end()) {
    ++index;
  } else if (b.o_kind == BxOKind::Continue) {
    index = w->second;
  } else {
    index = jump_or_next(t.o_while_end, w->second, 1);
  }
}

}  // namespace

const BxTakenChains::Chain* BxTakenChains::find(std::string_view name, int32_t depth) const {
  for (const Chain& c : chains_) {
    if (c.taken && c.depth == depth && c.name == name) return &c;
  }
  return nullptr;
}

void BxTakenChains::insert(std::string_view name, int32_t depth) {
  if (contains(name, depth)) return;
  for (Chain& c : chains_) {
    if (!c.taken) {
      c.name.assign(name.data(), name.size());
      c.depth = depth;
      c.taken = true;
      return;
    }
  }
  chains_.push_back(Chain{std::string(name), depth, true});
}

bool BxTakenChains::erase(std::string_view name, int32_t depth) {
  Chain* c = const_cast<Chain*>(find(name, depth));
  if (c == nullptr) return false;
  c->taken = false;
  return true;
}

void BxTakenChains::erase_depth(int32_t depth) {
  for (Chain& c : chains_) {
    if (c.depth == depth) c.taken = false;
  }
}

BxResult<void> BxInterp::oword_flow(const BxBlock& b, int32_t& index) {
  switch (b.o_kind) {
    case BxOKind::Sub:
      index = jump_or_next(flow.o_sub_end, index, 1);
      break;
    case BxOKind::Call:
      return bx::interp::call_oword_sub(*this, b, index);
    case BxOKind::EndSub:
    case BxOKind::Return:
      bx::interp::return_from_oword_sub(*this, index);
      break;
    case BxOKind::If:
      test_branch(*this, b, index);
      break;
    case BxOKind::ElseIf:
      if (!leave_taken_chain(*this, b, index)) test_branch(*this, b, index);
      break;
    case BxOKind::Else:
      if (!leave_taken_chain(*this, b, index)) ++index;
      break;
    case BxOKind::EndIf:
      frames.o_taken.erase(b.o_name, call_depth(*this));
      ++index;
      break;
    case BxOKind::While:
      test_loop(flow, b, index);
      break;
    case BxOKind::EndWhile:
      index = jump_or_next(flow.o_end_while, index, 0);
      break;
    case BxOKind::Break:
    case BxOKind::Continue:
      leave_or_repeat_loop(flow, b, index);
      break;
    default:
      ++index;
      break;
  }
  return BxResult<void>();
}
