#pragma once
// Subroutines and subprograms: O-word CALL/RETURN with arguments in #1..#30,
// M98/M99 within one file and subprogram files "o<n>.ngc" beside the program.

#include <cstdint>
#include <string>

#include "interp/interp.h"

namespace bx::interp {

BxResult<void> call_oword_sub(BxInterp& in, const BxBlock& b, int32_t& index);
// ENDSUB and RETURN: back to the caller with its #1..#30; without a call,
// the next line.
void return_from_oword_sub(BxInterp& in, int32_t& index);
BxResult<void> call_m98(BxInterp& in, const BxBlock& b, int32_t& index);
void return_m99(BxInterp& in, int32_t& index, int32_t line_count);
// The path when it names a regular file the process may read, else empty
// (nothing is opened to find out).
std::string file_if_readable(const std::string& path);

}  // namespace bx::interp
