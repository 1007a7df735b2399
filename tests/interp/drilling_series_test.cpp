// Seeded series of drilling cycles (G81, G82) in G90 and G91, G98 and G99,
// with repeats and blocks that give some of X, Y, R, Z and L, held move for
// move against a model of what a machinist expects: each hole is drilled
// from its R plane to its bottom and left at its return level; under G91 the
// R plane is measured from the height the series began at (kept from the
// series when the block gives no R) and the bottom lies Z below the R plane;
// a level whose word was given in the other distance mode is kept as it was;
// G98 returns to the higher of the R plane and that height, and never below
// where the block starts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "cycle_trace.h"

namespace {

struct Move {
  double x, y, z;
  bool rapid;
};

std::string describe(const std::vector<Move>& moves) {
  std::string t;
  for (const Move& m : moves) {
    t += std::string(m.rapid ? "G0" : "G1") + " X" + bxtest::number_text(m.x) + " Y" +
         bxtest::number_text(m.y) + " Z" + bxtest::number_text(m.z) + "\n";
  }
  return t;
}

// What the machine should do, in machine coordinates, with the work offset
// of G54 applied to positions and to G90 levels.
class DrillModel {
 public:
  DrillModel(double ox, double oy, double oz, double x, double y, double z)
      : ox_(ox), oy_(oy), oz_(oz), x_(x), y_(y), z_(z) {}

  struct Words {
    bool g91 = false, g99 = false;
    bool has_x = false, has_y = false, has_r = false, has_z = false;
    double x = 0, y = 0, r = 0, z = 0;
    int l = 1;
  };

  // A block of the series that names no axis drills no hole and takes none
  // of its words.
  std::vector<Move> block(const Words& w) {
    if (kept_ && !w.has_x && !w.has_y && !w.has_z) return {};
    if (w.has_r) {
      r_word_ = w.r;
      r_g91_ = w.g91;
    }
    if (w.has_z) {
      z_word_ = w.z;
      z_g91_ = w.g91;
    }
    const double z0 = z_;  // machine Z where the block starts
    if (!kept_) initial_ = z0;
    // A word given in the other distance mode is not read again: the series
    // keeps the level it gave.
    if (w.g91) {
      if (!(kept_ && !w.has_r)) r_ = initial_ + r_word_;
      if (!(kept_ && !w.has_z && (!w.has_r || !z_g91_))) bottom_ = r_ + z_word_;
    } else {
      if (!r_g91_) r_ = r_word_ + oz_;
      if (!z_g91_) bottom_ = z_word_ + oz_;
    }
    kept_ = true;
    const double ret = w.g99 ? r_ : std::max({r_, initial_, z0});
    std::vector<Move> out;
    if (r_ > z_) go(out, x_, y_, r_, true);
    for (int i = 0; i < std::max(1, w.l); ++i) {
      double x = x_, y = y_;
      if (w.g91) {
        if (w.has_x) x += w.x;
        if (w.has_y) y += w.y;
      } else {
        if (w.has_x) x = w.x + ox_;
        if (w.has_y) y = w.y + oy_;
      }
      go(out, x, y, z_, true);
      go(out, x, y, r_, true);
      go(out, x, y, bottom_, false);
      go(out, x, y, ret, true);
    }
    return out;
  }

 private:
  void go(std::vector<Move>& out, double x, double y, double z, bool rapid) {
    out.push_back({x, y, z, rapid});
    x_ = x;
    y_ = y;
    z_ = z;
  }

  double ox_, oy_, oz_;
  double x_, y_, z_;
  bool kept_ = false;
  double initial_ = 0, r_word_ = 0, z_word_ = 0, r_ = 0, bottom_ = 0;
  bool r_g91_ = false, z_g91_ = false;  // the distance mode R and Z were given in
};

class DrillingSeries : public bxtest::CycleTest {};

TEST_F(DrillingSeries, RandomSeriesDrillEachHoleFromItsRPlaneToItsBottom) {
  using bxtest::number_text;
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    auto tenths = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng) / 10.0; };
    auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };

    const double ox = tenths(-500, 500), oy = tenths(-500, 500), oz = tenths(-300, 0);
    const double sx = tenths(-200, 200), sy = tenths(-200, 200), sz = tenths(0, 400);
    setup({"G80 G90 G21", "G10 L2 P1 X" + number_text(ox) + " Y" + number_text(oy) + " Z" + number_text(oz),
           "G54 G0 X" + number_text(sx) + " Y" + number_text(sy) + " Z" + number_text(sz), "F100"});
    DrillModel model(ox, oy, oz, sx + ox, sy + oy, sz + oz);

    std::string program;
    const int blocks = std::uniform_int_distribution<int>(2, 6)(rng);
    bool g91 = chance(0.6), g99 = chance(0.5);
    for (int b = 0; b < blocks; ++b) {
      DrillModel::Words w;
      std::string text;
      if (b == 0 || chance(0.15)) {
        g91 = b == 0 ? g91 : !g91;
        text += g91 ? "G91 " : "G90 ";
      }
      if (b == 0 || chance(0.2)) {
        g99 = b == 0 ? g99 : !g99;
        text += g99 ? "G99 " : "G98 ";
      }
      if (b == 0) text += chance(0.5) ? "G81 " : "G82 P0.5 ";
      w.g91 = g91;
      w.g99 = g99;
      // The first block gives R and Z; later ones what the dice say. Under
      // G90 the levels are work Z values near the start height.
      w.has_x = b == 0 || chance(0.7);
      w.has_y = chance(0.4);
      w.has_r = b == 0 || chance(0.4);
      w.has_z = b == 0 || chance(0.4);
      w.x = g91 ? tenths(-100, 100) : tenths(-300, 300);
      w.y = g91 ? tenths(-100, 100) : tenths(-300, 300);
      w.r = g91 ? tenths(-100, 20) : sz + tenths(-100, 50);
      w.z = g91 ? tenths(-150, -10) : w.r + tenths(-150, -10);
      if (w.has_x) text += "X" + number_text(w.x) + " ";
      if (w.has_y) text += "Y" + number_text(w.y) + " ";
      if (w.has_r) text += "R" + number_text(w.r) + " ";
      if (w.has_z) text += "Z" + number_text(w.z) + " ";
      if (chance(0.2)) {
        w.l = std::uniform_int_distribution<int>(2, 3)(rng);
        text += "L" + std::to_string(w.l);
      }
      program += text + "\n";

      sink_.clear();
      const BxMaybeError err = run(text);
      ASSERT_FALSE(err) << "seed " << seed << "\n" << program << err->message;
      std::vector<Move> got;
      for (const bxtest::SinkCall& c : sink_.calls_of("straight_move")) {
        got.push_back({c.numbers[0], c.numbers[1], c.numbers[2], c.numbers[10] != 0.0});
      }
      const std::vector<Move> want = model.block(w);
      bool same = got.size() == want.size();
      for (size_t i = 0; same && i < got.size(); ++i) {
        same = got[i].rapid == want[i].rapid && std::fabs(got[i].x - want[i].x) < 1e-9 &&
               std::fabs(got[i].y - want[i].y) < 1e-9 && std::fabs(got[i].z - want[i].z) < 1e-9;
      }
      ASSERT_TRUE(same) << "seed " << seed << ", the last block of\n"
                        << program << "moved\n"
                        << describe(got) << "where it should move\n"
                        << describe(want);
    }
  }
}

}  // namespace
