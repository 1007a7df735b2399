// Seeded looping programs (nested WHILE and IF of both dialects, BREAK,
// CONTINUE and RETURN, subroutines called with arguments, named and
// numbered parameters) against the straight-line program each one unrolls
// to. The generator writes both: the looping program as G-code, and the
// lines a run of it executes, in order, with the flow lines taken out. Both
// must send the same moves, value for value.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "interp/interp.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace {

// A condition on a parameter whose value the generator knows at that point
// (a loop counter, or a subroutine's first argument).
struct Cond {
  std::string param;
  std::string op;
  int k = 0;

  std::string text() const { return "[" + param + " " + op + " " + std::to_string(k) + "]"; }
  // Evaluates the same comparison that text() writes out, so the generator's choice of path
  // matches the one the interpreter must make. An op that is none of the first five counts as GE.
  bool holds(int v) const {
    if (op == "EQ") return v == k;
    if (op == "NE") return v != k;
    if (op == "LT") return v < k;
    if (op == "LE") return v <= k;
    if (op == "GT") return v > k;
    return v >= k;  // GE
  }
};

// Declared ahead because a Node holds Bodies: the vector type may be named while Node is still
// incomplete.
struct Node;
using Body = std::vector<Node>;

// One statement of the generated tree. kind decides which of the other fields mean anything, and
// the rest keep their defaults. For Break, Continue and Return, label is the O number of the IF
// wrapped round them; for Return, target is the index of the subroutine.
struct Node {
  enum class Kind { Line, IfLine, OWhile, FanucWhile, OIf, FanucIf, Call, Break, Continue, Return };
  Kind kind = Kind::Line;
  std::string text;            // Line; IfLine: the assignment
  Cond cond;                   // IfLine, Break, Continue, Return
  std::vector<Cond> conds;     // OIf, FanucIf: one per branch with a condition
  std::vector<Body> branches;  // OIf, FanucIf: one more than conds when there is an ELSE
  Body body;                   // loops
  std::string counter;         // loops
  int passes = 0;              // loops
  int label = 0;               // O number of a loop or IF; DO label
  int target = 0;              // Call: the subroutine; Break, Continue: the loop's O number
  std::string known;           // Call: the first argument's parameter (empty: a number)
  int add = 0;                 // Call: added to it
  std::string arg2, arg3;      // Call
};

using Env = std::map<std::string, int>;

// How a statement ended. unroll() hands this up from body to body until a loop absorbs Break or
// Continue, or a call absorbs Return.
enum class Exit { Normal, Break, Continue, Return };

// The constructor draws the whole program as a tree of Nodes. looping() and unrolled() are const
// and only walk that tree, so they use no random numbers and describe the same program in
// whichever order they are called.
class ProgramMaker {
 public:
  explicit ProgramMaker(uint32_t seed) : rng_(seed) {
    const int subs = between(0, 3);
    for (int s = 0; s < subs; ++s) {
      Scope scope;
      scope.sub = s;
      scope.known = {"#1"};
      Body body;
      // Set on the first line because readable() offers this name to every expression in the
      // subroutine. The index in the name keeps it apart from other subroutines' parameters once
      // the unrolled text puts them all in one program.
      body.push_back(line("#<t" + std::to_string(s) + "> = [#2 * 2 + #1]"));
      append(body, 0, scope, true, between(2, 4));
      subs_.push_back(std::move(body));
    }
    Scope scope;
    main_.push_back(line("#<m> = 3"));
    // Every main program gets at least one loop, whatever append() rolls afterwards.
    main_.push_back(loop(0, scope, chance(0.3)));
    append(main_, 0, scope, false, between(2, 5));
  }

  std::string looping() const {
    std::string out = "G90 G21 F800\n#<_a> = 0\n#<_b> = 1.5\n";
    for (size_t s = 0; s < subs_.size(); ++s) {
      const std::string name = "o<s" + std::to_string(s) + ">";
      out += name + " sub\n";
      write(subs_[s], out);
      out += name + " endsub\n";
    }
    write(main_, out);
    return out + "M2\n";
  }

  // The header must stay the same as in looping(), since both runs have to start from the same
  // units, feed and values of #<_a> and #<_b>.
  std::string unrolled() const {
    std::string out = "G90 G21 F800\n#<_a> = 0\n#<_b> = 1.5\n";
    Env env;
    unroll(main_, env, 0, out);
    return out + "M2\n";
  }

 private:
  // What may be generated at one place in the tree. Nested bodies get a changed copy, so a loop's
  // counter drops out of known once its body is finished.
  struct Scope {
    int sub = -1;                    // -1: the main program
    std::vector<std::string> known;  // parameters the generator knows
    int loop = 0;                    // O number of the loop whose body this is (0: none)
    int fanuc_depth = 0;
  };

  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    // items must not be empty. The result is a reference into items, so when a temporary vector is
    // passed, the caller has to copy the element within the same full expression.
    return items[static_cast<size_t>(between(0, static_cast<int>(items.size()) - 1))];
  }

  static Node line(std::string text) {
    Node n;
    n.text = std::move(text);
    return n;
  }

  // Needs a non-empty scope.known. Callers check that, or rely on a loop body always knowing its
  // counter and a subroutine knowing #1.
  Cond condition(const Scope& scope) {
    static const std::vector<std::string> kOps = {"EQ", "NE", "LT", "LE", "GT", "GE"};
    return Cond{pick(scope.known), pick(kOps), between(0, 3)};
  }

  // Parameters an expression may read here.
  std::vector<std::string> readable(const Scope& scope) const {
    std::vector<std::string> out = {"#<_a>", "#<_b>", "#41", "#42", "#1", "#2", "#3"};
    out.push_back(scope.sub < 0 ? "#<m>" : "#<t" + std::to_string(scope.sub) + ">");
    for (const std::string& k : scope.known) out.push_back(k);
    return out;
  }

  std::string term(const Scope& scope, int depth) {
    // From depth 2 on only a constant or a plain parameter is drawn, which ends the recursion
    // between term() and expr().
    switch (depth > 1 ? between(0, 1) : between(0, 5)) {
      case 0:
        return pick(std::vector<std::string>{"1", "2", "0.5", "3.25", "10", "0.125"});
      case 1:
        return pick(readable(scope));
      case 2:
        return pick(std::vector<std::string>{"SIN", "COS", "ABS", "FIX", "ROUND"}) + "[" +
               expr(scope, depth + 1) + "]";
      case 3:
        // ABS keeps the argument of SQRT from going negative, which would otherwise depend on the
        // values of random parameters.
        return "SQRT[ABS[" + expr(scope, depth + 1) + "]]";
      case 4:
        return "[" + expr(scope, depth + 1) + "]";
      default:
        return "-" + pick(readable(scope));
    }
  }

  std::string expr(const Scope& scope, int depth = 0) {
    std::string out = term(scope, depth);
    for (int k = between(0, 2); k > 0; --k) {
      // The only division is by the constant 4, so no expression can divide by zero.
      out += pick(std::vector<std::string>{" + ", " - ", " * ", " / 4 + "}) + term(scope, depth);
    }
    return out;
  }

  Node move(const Scope& scope) {
    if (chance(0.3)) return line("G0 X[" + expr(scope) + "] Y[" + expr(scope) + "]");
    std::string text = "G1 X[" + expr(scope) + "] Y[" + expr(scope) + "]";
    if (chance(0.5)) text += " Z[" + expr(scope) + "]";
    // 500 plus an absolute value keeps the feed at 500 or more, whatever the expression gives.
    if (chance(0.3)) text += " F[500 + ABS[" + expr(scope) + "]]";
    return line(text);
  }

  // Leaves out whatever the generator tracks: loop counters everywhere, and #1 inside a
  // subroutine. Assigning one of those would make the values in Env wrong, and unroll() would then
  // follow the wrong path. The main program does not track #1, so it may set it.
  std::string assignable(const Scope& scope) {
    std::vector<std::string> out = {"#<_a>", "#<_b>", "#41", "#42", "#2", "#3"};
    if (scope.sub < 0) {
      out.push_back("#1");
      out.push_back("#<m>");
    } else {
      out.push_back("#<t" + std::to_string(scope.sub) + ">");
    }
    return pick(out);
  }

  Node assignment(const Scope& scope) { return line(assignable(scope) + " = [" + expr(scope) + "]"); }

  Node loop(int depth, const Scope& outer, bool fanuc) {
    Node n;
    n.kind = fanuc ? Node::Kind::FanucWhile : Node::Kind::OWhile;
    // DO labels follow the nesting: an outermost WHILE gets 1, one inside it 2, and the limit on
    // nested flow keeps them at 3 or less. Loops side by side share a label. O numbers are instead
    // unique across the program.
    n.label = fanuc ? outer.fanuc_depth + 1 : next_label_++;
    // A unique name per loop, so neither a nested loop nor one in a called subroutine can
    // overwrite a counter still in use.
    n.counter = "#<_w" + std::to_string(next_label_++) + ">";
    n.passes = between(0, 3);
    Scope inner = outer;
    inner.known.push_back(n.counter);
    // BREAK and CONTINUE name their loop by O number, which a DO loop lacks; 0 stops append() from
    // generating them straight in its body.
    inner.loop = fanuc ? 0 : n.label;
    if (fanuc) ++inner.fanuc_depth;
    append(n.body, depth + 1, inner, false, between(1, 4));
    return n;
  }

  Node branch(int depth, const Scope& outer, bool fanuc) {
    Node n;
    n.kind = fanuc ? Node::Kind::FanucIf : Node::Kind::OIf;
    n.label = next_label_++;
    const int conds = fanuc ? 1 : between(1, 3);
    Scope inner = outer;
    inner.loop = 0;  // BREAK and CONTINUE only straight in a loop's body, below an IF of their own
    for (int k = 0; k < conds; ++k) n.conds.push_back(condition(outer));
    // The extra branch is the ELSE: three conditions can give four branches.
    const int branches = conds + (chance(0.5) ? 1 : 0);
    for (int k = 0; k < branches; ++k) {
      n.branches.emplace_back();
      append(n.branches.back(), depth + 1, inner, false, between(1, 3));
    }
    return n;
  }

  // Statements; flow nests at most three deep.
  void append(Body& body, int depth, const Scope& scope, bool sub_top, int count) {
    // Adds exactly one statement per round. A roll whose condition fails falls through to the
    // later cases: with no known parameter, a roll of 50 cannot become an IF line and becomes a
    // loop if depth allows. The last resort is a RETURN at a subroutine's top level and a move
    // elsewhere.
    for (int k = count; k > 0; --k) {
      const int roll = between(0, 99);
      if (roll < 25) {
        body.push_back(move(scope));
      } else if (roll < 45) {
        body.push_back(assignment(scope));
      } else if (roll < 52 && !scope.known.empty()) {
        Node n;
        n.kind = Node::Kind::IfLine;
        n.cond = condition(scope);
        n.text = pick(std::vector<std::string>{"#41", "#42", "#<_a>"}) + " = [" + expr(scope) + "]";
        body.push_back(n);
      } else if (roll < 67 && depth < 3) {
        body.push_back(loop(depth, scope, chance(0.3)));
      } else if (roll < 79 && depth < 3 && !scope.known.empty()) {
        body.push_back(branch(depth, scope, chance(0.3)));
      } else if (roll < 88 && callable(scope) > 0) {
        Node n;
        n.kind = Node::Kind::Call;
        n.target = between(0, callable(scope) - 1);
        if (!scope.known.empty() && chance(0.7)) n.known = pick(scope.known);
        n.add = between(0, 2);
        n.arg2 = expr(scope);
        n.arg3 = expr(scope);
        body.push_back(n);
      } else if (roll < 95 && scope.loop != 0) {
        Node n;
        n.kind = chance(0.5) ? Node::Kind::Break : Node::Kind::Continue;
        n.cond = condition(scope);
        n.target = scope.loop;
        n.label = next_label_++;
        body.push_back(n);
      } else if (sub_top) {
        Node n;
        n.kind = Node::Kind::Return;
        n.cond = condition(scope);
        n.label = next_label_++;
        n.target = scope.sub;
        body.push_back(n);
      } else {
        body.push_back(move(scope));
      }
    }
  }

  // A subroutine calls only those written before it: no recursion.
  int callable(const Scope& scope) const {
    // Subroutine s sees indexes 0 to s - 1, so the first can call none. The main program is built
    // after subs_ is filled and can call them all.
    return scope.sub < 0 ? static_cast<int>(subs_.size()) : scope.sub;
  }

  static std::string sub_name(int s) { return "o<s" + std::to_string(s) + ">"; }

  static void guarded(const std::string& o, const Cond& c, const std::string& inside, std::string& out) {
    out += o + " if " + c.text() + "\n" + inside + "\n" + o + " endif\n";
  }

  void write(const Body& body, std::string& out) const {
    for (const Node& n : body) write(n, out);
  }

  void write(const Node& n, std::string& out) const {
    const std::string o = "o" + std::to_string(n.label);
    switch (n.kind) {
      case Node::Kind::Line:
        out += n.text + "\n";
        break;
      case Node::Kind::IfLine:
        out += "IF " + n.cond.text() + " " + n.text + "\n";
        break;
      case Node::Kind::OWhile:
        // The counter goes up on the first line of the body, so a CONTINUE cannot skip it and loop
        // forever. Conditions in the body therefore see the pass number from 1: with passes 2 they
        // see 1, then 2.
        out += n.counter + " = 0\n" + o + " while [" + n.counter + " LT " + std::to_string(n.passes) + "]\n";
        out += n.counter + " = [" + n.counter + " + 1]\n";
        write(n.body, out);
        out += o + " endwhile\n";
        break;
      case Node::Kind::FanucWhile:
        out += n.counter + " = 0\nWHILE [" + n.counter + " LT " + std::to_string(n.passes) + "] DO " +
               std::to_string(n.label) + "\n";
        out += n.counter + " = [" + n.counter + " + 1]\n";
        write(n.body, out);
        out += "END " + std::to_string(n.label) + "\n";
        break;
      case Node::Kind::OIf:
        // Two conditions and three branches come out as if, elseif, else.
        for (size_t k = 0; k < n.branches.size(); ++k) {
          if (k == 0) {
            out += o + " if " + n.conds[0].text() + "\n";
          } else if (k < n.conds.size()) {
            out += o + " elseif " + n.conds[k].text() + "\n";
          } else {
            out += o + " else\n";
          }
          write(n.branches[k], out);
        }
        out += o + " endif\n";
        break;
      case Node::Kind::FanucIf:
        out += "IF " + n.conds[0].text() + " THEN\n";
        write(n.branches[0], out);
        if (n.branches.size() > 1) {
          out += "ELSE\n";
          write(n.branches[1], out);
        }
        out += "ENDIF\n";
        break;
      case Node::Kind::Call:
        out += sub_name(n.target) + " call [" + (n.known.empty() ? "0" : n.known) + " + " +
               std::to_string(n.add) + "] [" + n.arg2 + "] [" + n.arg3 + "]\n";
        break;
      case Node::Kind::Break:
        guarded(o, n.cond, "o" + std::to_string(n.target) + " break", out);
        break;
      case Node::Kind::Continue:
        guarded(o, n.cond, "o" + std::to_string(n.target) + " continue", out);
        break;
      case Node::Kind::Return:
        guarded(o, n.cond, sub_name(n.target) + " return", out);
        break;
    }
  }

  // The lines a run executes, in order. A call saves the caller's #1..#3
  // (the subroutines read no others) in a place of its depth, evaluates the
  // arguments before any of them is set, and puts #1..#3 back on return.
  Exit unroll(const Body& body, Env& env, int depth, std::string& out) const {
    // The first statement that ends abnormally drops the rest of the body, and the caller decides
    // what that means.
    for (const Node& n : body) {
      const Exit e = unroll(n, env, depth, out);
      if (e != Exit::Normal) return e;
    }
    return Exit::Normal;
  }

  Exit unroll(const Node& n, Env& env, int depth, std::string& out) const {
    switch (n.kind) {
      case Node::Kind::Line:
        out += n.text + "\n";
        return Exit::Normal;
      case Node::Kind::IfLine:
        // at() throws if the parameter is not tracked, so a condition on an unknown value cannot
        // pass unnoticed.
        if (n.cond.holds(env.at(n.cond.param))) out += n.text + "\n";
        return Exit::Normal;
      case Node::Kind::OWhile:
      case Node::Kind::FanucWhile:
        // Written even for zero passes, because the looping program also sets the counter before
        // its first test, and later expressions must find the same value.
        out += n.counter + " = 0\n";
        for (int pass = 1; pass <= n.passes; ++pass) {
          out += n.counter + " = [" + n.counter + " + 1]\n";
          env[n.counter] = pass;
          const Exit e = unroll(n.body, env, depth, out);
          // Continue needs no case of its own: like Normal, it goes on to the next pass.
          if (e == Exit::Break) break;
          if (e == Exit::Return) return e;
        }
        return Exit::Normal;
      case Node::Kind::OIf:
      case Node::Kind::FanucIf:
        for (size_t k = 0; k < n.branches.size(); ++k) {
          // The first condition that holds wins, and an index past the conditions is the ELSE.
          if (k >= n.conds.size() || n.conds[k].holds(env.at(n.conds[k].param))) {
            return unroll(n.branches[k], env, depth, out);
          }
        }
        return Exit::Normal;
      case Node::Kind::Call: {
        // The value the callee's conditions on #1 are decided by. With a counter at 2 and add 1 it
        // is 3, the same sum that the #31 line computes at run time.
        const int first = (n.known.empty() ? 0 : env.at(n.known)) + n.add;
        // Depth 0 saves to #151..#153 and depth 1 to #161..#163, so a nested call does not
        // overwrite its caller's saved values.
        for (int k = 1; k <= 3; ++k)
          out += "#" + std::to_string(150 + 10 * depth + k) + " = #" + std::to_string(k) + "\n";
        out += "#31 = [" + (n.known.empty() ? "0" : n.known) + " + " + std::to_string(n.add) + "]\n";
        // The arguments wait in #31..#33 because the second and third may read #1 or #2, which
        // must still hold the caller's values.
        out += "#32 = [" + n.arg2 + "]\n#33 = [" + n.arg3 + "]\n#1 = #31\n#2 = #32\n#3 = #33\n";
        // The callee starts with only #1 known; the caller's counters are not in its scope.
        Env inner = {{"#1", first}};
        // The result is dropped on purpose: a RETURN ends only the callee, and the restoring lines
        // below must follow either way.
        unroll(subs_[static_cast<size_t>(n.target)], inner, depth + 1, out);
        for (int k = 1; k <= 3; ++k)
          out += "#" + std::to_string(k) + " = #" + std::to_string(150 + 10 * depth + k) + "\n";
        return Exit::Normal;
      }
      case Node::Kind::Break:
        // Writes no line, since flow has no counterpart in the unrolled program.
        return n.cond.holds(env.at(n.cond.param)) ? Exit::Break : Exit::Normal;
      case Node::Kind::Continue:
        return n.cond.holds(env.at(n.cond.param)) ? Exit::Continue : Exit::Normal;
      case Node::Kind::Return:
        return n.cond.holds(env.at(n.cond.param)) ? Exit::Return : Exit::Normal;
    }
    return Exit::Normal;
  }

  std::mt19937 rng_;
  int next_label_ = 100;
  std::vector<Body> subs_;
  Body main_;
};

// What one run leaves to compare: an empty error means it succeeded.
struct Outcome {
  std::string error;
  std::vector<bxtest::SinkCall> moves;
};

// Each run gets its own interpreter and sink, so no parameter value or recorded call carries over
// from the program before.
Outcome run(const bxtest::TempDir& dir, const std::string& name, const std::string& text) {
  bxtest::RecordingSink sink;
  BxInterp interp(BxInterpConfig(), &sink);
  Outcome out;
  auto r = interp.run_file(dir.write(name, text).string());
  if (!r.ok()) out.error = r.error().message + " (line " + std::to_string(r.error().line) + ")";
  for (const bxtest::SinkCall& c : sink.calls()) {
    // Only motion and dwell calls are compared; other calls to the sink are ignored.
    if (c.op == "straight_move" || c.op == "arc_move" || c.op == "dwell") out.moves.push_back(c);
  }
  return out;
}

TEST(UnrolledPrograms, LoopsAndCallsSendTheMovesOfTheirUnrolledLines) {
  bxtest::TempDir dir;
  size_t moves = 0;
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    ProgramMaker maker(seed);
    const std::string looping = maker.looping(), unrolled = maker.unrolled();
    // Prints both programs with a failure, so it can be studied without generating the seed again.
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n--- looping:\n" + looping + "--- unrolled:\n" +
                 unrolled);
    const Outcome a = run(dir, "looping.ngc", looping);
    const Outcome b = run(dir, "unrolled.ngc", unrolled);
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(b.error, "");
    // Must come before the loop, which indexes b.moves by the size of a.moves.
    ASSERT_EQ(a.moves.size(), b.moves.size());
    for (size_t k = 0; k < a.moves.size(); ++k) {
      ASSERT_EQ(a.moves[k].op, b.moves[k].op) << "move " << k;
      // Compared exactly, without a tolerance: both programs evaluate the same expression text in
      // the same order, so even rounding has to agree.
      ASSERT_EQ(a.moves[k].numbers, b.moves[k].numbers) << "move " << k;
    }
    moves += a.moves.size();
  }
  // Without this, the test would also pass if the programs sent no moves at all.
  EXPECT_GT(moves, 3000u) << "the programs should move";
}

}  // namespace
