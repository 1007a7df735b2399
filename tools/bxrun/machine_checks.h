#pragma once
// What a machine file lacks for what a user may take it to set up, read as
// the driver and the core read the file: so the summary names it instead of
// a cause that does not hold here.

#include <string>
#include <vector>

#include "bxcore/bxcore.h"

// What the file lacks for the card to cut threads in step with the spindle
// (spindle 0 with an encoder, a motor on X, Y or Z); empty when nothing.
std::string thread_sync_lack(const std::string& config, BxTP* tp);

// The planner's notices as the summary shows them. The notice of a thread
// cut as plain feed moves names what the file lacks for a card-run thread;
// when it lacks nothing, that notice is left out in simulated time (where
// every thread is cut so) and on the card says the card did not take it.
void explain_thread_notices(std::vector<std::string>& notices, const std::string& lack, bool on_card);

// The notice for a machine_type that does not set up what it names (empty:
// none). Only "lathe" changes how the core runs programs; a "plasma" table
// is set up by its torch height control, its plasma unit and a cut chart in
// the cutcharts folder beside the file.
std::string machine_type_notice(const std::string& config);
