#pragma once
// The text commands of the bxsimcard program: one command line in, one JSON
// line out ({"ok":true,...} or {"ok":false,"error":"..."}). Tests and scripts
// drive a card in another process through them; "help" lists them all.

#include <string>

namespace bx::simcard {

class SimCard;

struct CommandResult {
  std::string json;  // one line, no line end
  bool quit = false;
};

CommandResult run_command(SimCard& card, const std::string& line);

// The command summary printed by "help" and --help.
const char* command_help();

}  // namespace bx::simcard
