// GOTO, WHILE/DO/END, IF/THEN/ELSE/ENDIF, M98/M99 and the O-word constructs.
// Until they are written, a program line that steers the flow is refused
// rather than run as if the flow words were not there.

#include "interp/handler_support.h"
#include "interp/interp.h"

namespace {

BxError flow_unavailable(const BxBlock& b) {
  return bx::interp::not_available(b, "This flow line (GOTO, IF, WHILE, END, ELSE, M98, M99 or O-word)",
                                   "program flow control");
}

}  // namespace

void BxInterp::prescan(const BxProgramLines&) { flow.clear(); }

BxResult<void> BxInterp::fanuc_flow(const BxBlock& block, int32_t&, const BxProgramLines&) {
  return flow_unavailable(block);
}

BxResult<void> BxInterp::oword_flow(const BxBlock& block, int32_t&) { return flow_unavailable(block); }
