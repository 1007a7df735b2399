#pragma once
// Operator texts of the codes the card refuses a message with.

#include <cstdint>
#include <string>

namespace bxtarvik {

// Operator text of a card refusal code; "" for codes without one.
const char* errorCodeText(uint32_t code);

// text + " — " + errorCodeText(code) (when it has one) + " (code <signed>)"
// (when code is not 0).
std::string formatControllerError(const std::string& text, int32_t code);

}  // namespace bxtarvik
