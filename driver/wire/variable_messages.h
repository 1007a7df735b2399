#pragma once
// READ_VARIABLE: a controller variable read by address, and its answer, a
// value of the type asked for at that type's own place in the reply, or a
// refusal with the card's code.

#include <cstddef>
#include <cstdint>

#include "wire/frame_header.h"

namespace bxtarvik {

constexpr size_t kReadVariableBytes = 80;
// wireCode is the type's code on the wire (see variableWireCode).
void encodeReadVariableRequest(uint8_t* out, uint32_t address, int32_t index, uint8_t wireCode);

// A reply to READ_VARIABLE for variable type 1..9 (u8, i8, u16, i16, u32,
// i32, i64, float, double): 1 a value (in value), 0 not one (keep waiting),
// -1 a refusal with a code above 0 (in code).
int decodeReadVariableReply(const uint8_t* data, size_t length, uint32_t type, double* value, int* code);

}  // namespace bxtarvik
