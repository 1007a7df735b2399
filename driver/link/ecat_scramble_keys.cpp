/*
 * Builds the built-in scrambling constants at compile time and hands out one shared, read-only
 * instance.
 */
#include "link/ecat_scramble_keys.h"

namespace bxtarvik {
namespace {

// The N + 1 counts the literal's closing zero, which is not copied; other lengths fail to compile.
template <std::size_t N>
constexpr std::array<char, N> textArray(const char (&text)[N + 1]) {
  std::array<char, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = text[i];
  return out;
}

constexpr EcatScrambleKeys kBuiltInEcatKeys{
    textArray<30>("S07VVTg4YIfF8jgd8MNYMs0QsVShtR"),
    textArray<55>("N1cavAD|a70rw3QQ'A{wJUpp^N!>2{O6g_*<5t1k#&r4ygi3l<=#9{`"),
    textArray<44>("x0&W5GQwM#NYnl6HrGe,:=U>><goF0&hj!SM=o$/{-b8"),
    0x17,
    {{{1, 2, 3, 0}, {3, 0, 1, 2}, {2, 0, 3, 1}, {1, 3, 0, 2}}},
};

}  // namespace

const EcatScrambleKeys& builtInEcatScrambleKeys() { return kBuiltInEcatKeys; }

}  // namespace bxtarvik
