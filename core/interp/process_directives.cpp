// Process directives written in a block's comment after the marker "@BX#-":
// a kind (THC, LASER, PLASMA or any other text) and key=value pairs. The
// pairs go to the sink's process parameters; STATE switches the kind's
// process line when the motion reaches this block. A value the process block
// refuses (a thickness that is no finite number) refuses the line.

#include <algorithm>
#include <string>
#include <string_view>

#include "interp/card_cycle_link.h"
#include "interp/interp.h"
#include "plasma/plasma_state.h"

namespace {

constexpr std::string_view kMarker = "@BX#-";
constexpr std::string_view kBlanks = " \t";

// Process line of a kind: 0 THC, 1 LASER, 2 PLASMA; -1 for any other kind.
int process_channel(std::string_view kind) {
  if (kind == "THC") return 0;
  if (kind == "LASER") return 1;
  if (kind == "PLASMA") return 2;
  return -1;
}

bool state_on(std::string_view value) { return value == "ON" || value == "on" || value == "1"; }

// Next token of text separated by spaces and tabs; empty at the end.
std::string_view next_token(std::string_view& text) {
  const size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  const size_t end = std::min(text.find_first_of(kBlanks), text.size());
  const std::string_view token = text.substr(0, end);
  text.remove_prefix(end);
  return token;
}

}  // namespace

BxMaybeError BxInterp::process_directives(const BxBlock& b) {
  const size_t at = b.comment.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest(b.comment);
  rest.remove_prefix(at + kMarker.size());
  const size_t kind_end = std::min(rest.find_first_of(kBlanks), rest.size());
  const std::string kind(rest.substr(0, kind_end));
  if (kind.empty()) return std::nullopt;
  rest.remove_prefix(kind_end);
  const int channel = process_channel(kind);

  // A pair the process block cannot take refuses the line before any is taken.
  std::string_view scan = rest;
  for (std::string_view token = next_token(scan); !token.empty(); token = next_token(scan)) {
    const size_t eq = token.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string why = bx::plasma::posted_value_refusal(kind, token.substr(0, eq), token.substr(eq + 1));
    if (!why.empty()) return bx_error_gcode(std::move(why), b.line);
  }

  for (std::string_view token = next_token(rest); !token.empty(); token = next_token(rest)) {
    const size_t eq = token.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string key(token.substr(0, eq));
    const std::string value(token.substr(eq + 1));
    if (key == "STATE") {
      if (channel < 0 || planner_ == nullptr || replaying) continue;
      // The fence returns once the motion before it has run: let host
      // threads at the state meanwhile.
      BxStateUnlocked unlocked(state_lock_);
      bx::interp::planner_process_fence(planner_, channel, state_on(value));
      continue;
    }
    if (sink_ != nullptr) sink_->process_params(kind.c_str(), key.c_str(), value.c_str());
  }
  return std::nullopt;
}
