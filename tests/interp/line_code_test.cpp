// A line in its parsed form must do what the block parser's walk over its
// tokens does: the same block, the same assignments in the same order, the
// same error at the same point, on every pass.

#include "interp/line_cache.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "block_compare.h"
#include "interp/interp.h"
#include "support/recording_sink.h"

namespace {

// Random G-code lines: words, expressions, parameter references and
// assignments, flow keywords and O words, comments, and the broken forms of
// all of them.
class LineMaker {
 public:
  // With one standard library the seed fixes every line, so a failure can be repeated from the
  // seed and line number in the trace.
  explicit LineMaker(uint32_t seed) : rng_(seed) {}

  // clean_ is drawn once per line and read by the generators below, so a line is either kept well
  // formed in all the places that ask sound() or may break in any of them.
  std::string line() {
    // Half the lines avoid the broken forms, so most of them run through.
    clean_ = chance(0.5);
    std::string out;
    const int pieces = between(1, 5);
    for (int k = 0; k < pieces; ++k) {
      // One piece in five follows without a blank, so its text runs into the piece before it.
      if (k > 0 && chance(0.8)) out += ' ';
      out += piece();
    }
    return out;
  }

 private:
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // A well-formed choice: always on a clean line.
  bool sound(double p) { return clean_ || chance(p); }
  // A braced list binds to the array parameter as a temporary that lasts until the end of the full
  // expression, so callers turn the chosen text into a std::string at once.
  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[static_cast<size_t>(between(0, static_cast<int>(N) - 1))];
  }

  std::string number() {
    // Besides plain values the list holds spellings that are easy to read wrongly: no digit before
    // or after the point, signs, and an exponent letter with no digits.
    static const char* const kNumbers[] = {"0",    "1",    "2",   "3",    "5",   "10", "0.5",
                                           ".25",  "2.",   "1e2", "3E-1", "7",   "30", "5220",
                                           "5221", "5603", "-1",  "1.5",  "100", "1e", "0.0"};
    return pick(kNumbers);
  }

  std::string name() {
    static const char* const kNames[] = {
        "a", "B", "_g", "my_var", "x y", "cnt", "C2", "", "long_parameter_name"};
    return pick(kNames);
  }

  std::string reference(int depth) {
    switch (between(0, 5)) {
      case 0:
      case 1:
        // Clean lines leave out #0, #5603 and the presets #5 and #6, which hold zero and an index
        // of 5603.
        if (clean_)
          return "#" + std::string(pick({"1", "2", "3", "4", "9", "10", "30", "5221", "5220", "1.9"}));
        return "#" +
               std::string(pick({"1", "2", "3", "4", "5", "6", "30", "0", "5603", "5221", "5220", "1.9"}));
      case 2:
        return "#<" + name() + (sound(0.9) ? ">" : "");
      case 3:
        // Goes through parameters whose presets are small positive numbers: #10 starts as 13.5.
        // Broken lines can also go through #6, whose preset is 5603.
        if (clean_) return "##" + std::string(pick({"1", "2", "3", "4", "9", "10"}));
        // From depth 3 on the chain ends in #1, which bounds the number of # signs in a row.
        return "#" + (depth < 3 ? reference(depth + 1) : std::string("#1"));
      case 4:
        return "#[" + expression(depth + 1) + (sound(0.9) ? "]" : "");
      default:
        if (clean_) return "#2";
        return chance(0.5) ? "#" : "# x";
    }
  }

  std::string operand(int depth) {
    // Past depth 3 only numbers and references remain. Half the operands are then references and
    // one reference in six opens a bracket, so the chance of another level is 1 in 12 and the
    // nesting dies out.
    switch (depth > 3 ? between(0, 1) : between(0, 8)) {
      case 0:
        return number();
      case 1:
        return reference(depth);
      case 2:
        return "[" + expression(depth + 1) + (sound(0.92) ? "]" : "");
      case 3: {
        static const char* const kFunctions[] = {"SIN", "COS",   "TAN", "ASIN", "ACOS", "SQRT",
                                                 "ABS", "ROUND", "FIX", "FUP",  "EXP",  "LN",
                                                 "LOG", "BIN",   "BCD", "NOPE", "sin"};
        const std::string f = pick(kFunctions);
        // A clean line swaps the unknown function name for SIN and keeps the rest, including the
        // lower-case sin.
        return (clean_ && f == "NOPE" ? "SIN" : f) + "[" + expression(depth + 1) + (sound(0.95) ? "]" : "");
      }
      case 4:
        return "ATAN[" + expression(depth + 1) + "]" + (sound(0.9) ? "[" + expression(depth + 1) + "]" : "");
      case 5:
        // The argument is mostly a reference, but three times in ten it is a whole expression, on
        // clean lines too.
        return "EXISTS[" + (chance(0.7) ? reference(depth) : expression(depth + 1)) + (sound(0.9) ? "]" : "");
      case 6:
        return "-" + (clean_ ? number() : operand(depth + 1));
      case 7:
        return "+" + (clean_ ? reference(depth + 1) : operand(depth + 1));
      default:
        if (clean_) return number();
        return chance(0.5) ? "]" : "X";
    }
  }

  std::string expression(int depth) {
    static const char* const kOperators[] = {"+",  "-",  "*",  "/",   "MOD", "**",  "EQ",  "NE", "GT",
                                             "GE", "LT", "LE", "AND", "OR",  "XOR", "mod", "="};
    std::string out = operand(depth);
    // Up to four operands stand side by side without brackets, which tests operator precedence;
    // deeper than 2 there is only one, to keep lines short.
    for (int n = depth > 2 ? 0 : between(0, 3); n > 0; --n) {
      // An operator written without blanks can change the tokens: 1EQ2 is read as the number 1E,
      // the letter Q and 2.
      const bool spaced = chance(0.8);
      std::string op = pick(kOperators);
      // An equals sign does not compare inside an expression, so clean lines get a plus in its
      // place.
      if (clean_ && op == "=") op = "+";
      out += (spaced ? " " : "") + op + (spaced ? " " : "") + operand(depth);
    }
    return out;
  }

  std::string value() {
    switch (between(0, 4)) {
      case 0:
      case 1:
        return number();
      case 2:
        return reference(0);
      case 3:
        return "[" + expression(0) + (sound(0.95) ? "]" : "");
      default:
        return operand(0);
    }
  }

  std::string piece() {
    // Holds 24 letters, so the index runs from 0 to 23 and never reaches the terminating zero. N
    // and O are left out because they have cases of their own below.
    static const char kLetters[] = "GXYZFMSTPQRLIJKABHDEUVWC";
    // The number of cases sets the weights: of 20 draws, five give a word with any kind of value,
    // three an assignment and three a word with a plain number.
    switch (between(0, 19)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
        return std::string(1, kLetters[between(0, 23)]) + value() + (sound(0.95) ? "" : "+1");
      case 5:
      case 6:
      case 7:
        // The equals sign is drawn with chance and not sound, so it is missing from one assignment
        // in ten even on clean lines.
        return reference(0) + (chance(0.9) ? " = " : " ") + value() + (sound(0.95) ? "" : " + 2");
      case 8:
        return "IF [" + expression(0) + "] " +
               std::string(pick({"THEN", "GOTO 10", "GOTO", "", "THEN #2=7"}));
      case 9:
        return "WHILE [" + expression(0) + "] " + std::string(pick({"DO 1", "DO", "", "DO 2 #1=[#1+1]"}));
      case 10:
        // ENDX, ELSEX1 and IFX put more letters directly after a keyword, and IF[1] a bracket, to
        // test where a keyword ends.
        return pick({"END 1", "END", "ENDIF", "ELSE", "GOTO 5", "GOTO", "ENDX", "ELSEX1", "IFX", "IF[1]"});
      case 11: {
        static const char* const kKeywords[] = {"sub",   "endsub",   "call",   "if",    "elseif",
                                                "else",  "endif",    "do",     "while", "endwhile",
                                                "break", "continue", "return", "nope"};
        std::string o = chance(0.5) ? "o" + std::string(pick({"100", "0100", "7"})) : "o<" + name() + ">";
        o += std::string(" ") + pick(kKeywords);
        // The number of bracketed arguments does not depend on the keyword, so a keyword may get
        // too few or too many.
        for (int n = between(0, 2); n > 0; --n) o += " [" + expression(0) + (sound(0.9) ? "]" : "");
        return o;
      }
      case 12:
        return "N" + number();
      case 13:
        return pick({"(cut here)", "()", "(a (b) c)", ";rest #1=5", "(open", "%", "*star"});
      case 14:
        // Stray characters appear on clean lines as well, since nothing here asks sound().
        return pick({",", "$", "_", "!", "5", "+", "[", "]", "<", ">"});
      case 15:
        return "M" + std::string(pick({"98 P100 L2", "99", "98", "3", "[90+8] P#1"}));
      case 16:
        return "O" + number();
      default:
        return std::string(1, kLetters[between(0, 23)]) + number();
    }
  }

  std::mt19937 rng_;
  bool clean_ = false;
};

// The same starting state for both interpreters: numbered parameters with
// zeros (division by zero), indexes in and out of range, NaN and named ones.
void preset(BxInterp& in) {
  auto& p = in.state().params;
  // Multiples of 7 become zero and the others k * 1.25 + 1, so #2 is 3.5. The lines below then
  // overwrite 5 to 8, so #7 ends as NaN and not as zero.
  for (int k = 1; k <= 30; ++k) p[static_cast<size_t>(k)] = k % 7 == 0 ? 0.0 : k * 1.25 + 1.0;
  p[5] = 0.0;
  p[6] = 5603;
  p[7] = std::nan("");
  p[8] = 1e300;
  in.state().named_params["A"] = 2.5;
  in.state().named_params["MYVAR"] = 0.0;
}

void expect_same_state(BxInterp& a, BxInterp& b, const std::string& line) {
  const auto& pa = a.state().params;
  const auto& pb = b.state().params;
  ASSERT_EQ(pa.size(), pb.size());
  // Compares bytes, so a NaN equals the same NaN, and 0 and -0 differ; == would decide both the
  // other way round.
  EXPECT_EQ(std::memcmp(pa.data(), pb.data(), pa.size() * sizeof(double)), 0) << line;
  // With equal sizes, finding each name of a in b proves that both hold the same names.
  EXPECT_EQ(a.state().named_params.size(), b.state().named_params.size()) << line;
  for (const auto& [name, v] : a.state().named_params) {
    const auto it = b.state().named_params.find(name);
    ASSERT_NE(it, b.state().named_params.end()) << line << ": #<" << name << ">";
    EXPECT_EQ(std::bit_cast<uint64_t>(v), std::bit_cast<uint64_t>(it->second))
        << line << ": #<" << name << ">";
  }
}

TEST(LineCode, AgreesWithTheTokenWalk) {
  const uint32_t seed = 20261215;
  LineMaker maker(seed);
  bxtest::RecordingSink sink_a, sink_b;
  // Each interpreter has its own state and sink. Neither is reset between lines, so a line starts
  // from the parameters that earlier ones left.
  BxInterp walked(BxInterpConfig(), &sink_a), coded(BxInterpConfig(), &sink_b);
  preset(walked);
  preset(coded);
  // Both blocks are reused for all lines, so a field that one path fails to clear shows up as a
  // difference.
  BxBlock block_a, block_b;
  // errors counts passes, so a line that fails twice adds 2 out of a possible 8000; kept counts
  // lines, at most 4000.
  int errors = 0, kept = 0;
  for (int k = 0; k < 4000; ++k) {
    const std::string line = maker.line();
    SCOPED_TRACE("seed " + std::to_string(seed) + ", line " + std::to_string(k) + ": " + line);
    // An O line first, so the cache keeps what it reads.
    const std::vector<std::string_view> lines{"(o)", line};
    BxLineCache cache;
    cache.start(lines);
    ASSERT_TRUE(cache.enabled());
    // The index is 1 because the O line is entry 0.
    const BxLineCache::Entry& e = cache.entry(1, line);
    if (e.kind == BxLineCache::Kind::Code) ++kept;
    // Twice: the second pass runs from what the first one read.
    for (int pass = 0; pass < 2; ++pass) {
      // Errors carry the line counter, so both must hold the same number for the error lines to
      // agree.
      walked.line_counter = coded.line_counter = k + 1;
      const BxMaybeError err_a = walked.parse_block_tokens(line, block_a);
      BxMaybeError err_b;
      // Each kind of entry is run in its own way: Code from its parsed steps, Walk from its stored
      // tokens, LexError from its stored message. Other kinds are parsed from the text again. All
      // must end as parse_block_tokens did.
      switch (e.kind) {
        case BxLineCache::Kind::Code:
          err_b = coded.run_steps(cache, e.start, block_b);
          break;
        case BxLineCache::Kind::Walk:
          err_b = coded.walk_tokens(cache.walked[static_cast<size_t>(e.start)], block_b);
          break;
        case BxLineCache::Kind::LexError:
          err_b = bx_error(kBxErrParse, cache.store.errors[static_cast<size_t>(e.start)].message, k + 1);
          break;
        default:
          err_b = coded.parse_block_into(line, block_b);
          break;
      }
      // If this fails, exactly one side holds an error, so the message is read from a value that
      // exists.
      ASSERT_EQ(err_a.has_value(), err_b.has_value()) << (err_a ? err_a->message : err_b->message);
      if (err_a) {
        ++errors;
        EXPECT_EQ(err_a->code, err_b->code);
        EXPECT_EQ(err_a->message, err_b->message);
        EXPECT_EQ(err_a->line, err_b->line);
      } else {
        bxtest::expect_same_block(block_a, block_b, line);
      }
      // Compared after an error too: assignments made before the point of failure must be the same
      // on both sides.
      expect_same_state(walked, coded, line);
      // An ASSERT in a helper leaves only that helper. Stopping here keeps one difference in state
      // from failing all the lines after it.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // The lines reach both the errors and the parsed form.
  EXPECT_GT(errors, 1000);
  EXPECT_GT(kept, 2000);
}

}  // namespace
