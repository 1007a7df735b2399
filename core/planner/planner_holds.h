#pragma once
// A planner that a thread still uses after its owner destroyed it: an
// interpreter's worker left inside a script's library call that nothing can
// end holds the planner its script uses, and the planner is deleted when the
// last holder lets go, on that holder's thread, instead of under it.

class BxTP;

// One more holder of tp (not null).
void bx_hold_planner(BxTP* tp);
// The owner's delete: now when nobody holds tp, else by the last holder.
void bx_delete_planner(BxTP* tp);
// A holder is done with tp; deletes it when its owner already asked to.
void bx_let_go_of_planner(BxTP* tp);
