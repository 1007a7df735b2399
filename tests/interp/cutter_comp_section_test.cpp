// Compensated sections held to one contract, measured with GEOS (a geometry
// library apart from the interpreter): no tool-centre point at depth comes
// nearer a wall than the radius, on any program, run or refused; a contour
// the tool can pass runs and every wall it can reach is cut; a contour it
// cannot pass is refused with nothing cut beside a wall; every move at depth
// is reported with the line of the wall it cuts. Seeded contours of the
// kinds programs come in, with the blocks posts write inside them, and a
// fixed program for each fault the contract shut out.

#include <geos_c.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "contour_check.h"
#include "interp_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace bxtest::contour;
using bxtest::SinkCall;

// ---- GEOS, owned

void geos_notice(const char*, void*) {}

class Geos {
 public:
  Geos() : h_(GEOS_init_r()) {
    GEOSContext_setNoticeMessageHandler_r(h_, geos_notice, nullptr);
    GEOSContext_setErrorMessageHandler_r(h_, geos_notice, nullptr);
  }
  ~Geos() { GEOS_finish_r(h_); }
  Geos(const Geos&) = delete;
  Geos& operator=(const Geos&) = delete;
  GEOSContextHandle_t operator*() const { return h_; }

 private:
  GEOSContextHandle_t h_;
};

class Shape {
 public:
  Shape(const Geos& g, GEOSGeometry* p) : g_(&g), p_(p) {}
  ~Shape() {
    if (p_ != nullptr) GEOSGeom_destroy_r(**g_, p_);
  }
  Shape(Shape&& o) noexcept : g_(o.g_), p_(std::exchange(o.p_, nullptr)) {}
  Shape(const Shape&) = delete;
  Shape& operator=(const Shape&) = delete;
  const GEOSGeometry* get() const { return p_; }
  GEOSGeometry* release() { return std::exchange(p_, nullptr); }

 private:
  const Geos* g_;
  GEOSGeometry* p_;
};

GEOSCoordSequence* sequence(const Geos& g, const std::vector<V>& pts) {
  GEOSCoordSequence* s = GEOSCoordSeq_create_r(*g, static_cast<unsigned>(pts.size()), 2);
  for (size_t i = 0; i < pts.size(); ++i)
    GEOSCoordSeq_setXY_r(*g, s, static_cast<unsigned>(i), pts[i].x, pts[i].y);
  return s;
}

Shape polyline(const Geos& g, std::vector<V> pts) {
  if (pts.size() == 1) pts.push_back(pts[0]);
  return {g, GEOSGeom_createLineString_r(*g, sequence(g, pts))};
}

double distance(const Geos& g, const Shape& a, const Shape& b) {
  double d = 0;
  GEOSDistance_r(*g, a.get(), b.get(), &d);
  return d;
}

// A shape asked for many distances.
class Prepared {
 public:
  Prepared(const Geos& g, const Shape& s) : g_(&g), p_(GEOSPrepare_r(*g, s.get())) {}
  ~Prepared() { GEOSPreparedGeom_destroy_r(**g_, p_); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  double distance(V q) const {
    const Shape pt{*g_, GEOSGeom_createPointFromXY_r(**g_, q.x, q.y)};
    double d = 0;
    GEOSPreparedDistance_r(**g_, p_, pt.get(), &d);
    return d;
  }

 private:
  const Geos* g_;
  const GEOSPreparedGeometry* p_;
};

// ---- programs

struct Program {
  std::string name;
  double radius = 2.5;
  bool pocket = true;  // the tool inside the closed contour
  bool closed = true;  // the walls close round an area
  std::vector<std::string> lines;
  std::map<int, Element> walls;  // program line (1-based) -> its wall
  V start;                       // the contour's start point on its first wall
  // Where the contour turns (material may stay within 2.5 radii); unset:
  // every wall's start. A smooth curve has none.
  std::optional<std::vector<V>> corners;
  // The walls at the lead point are held to be cut too (else material may
  // stay within 3 radii of the start, where the lead meets a long wall).
  bool lead_point = false;
};

// A closed contour from its start point, as elements; the tool's side is
// left of travel for a counter-clockwise pocket.
std::vector<V> densified(const std::vector<Element>& walls) {
  std::vector<V> pts;
  for (const Element& e : walls) sample(e, pts, 0.05);
  return pts;
}

std::string words(const Element& e) { return move_words(e, 4); }

Element rounded_element(Element e) {
  auto r = [](V v) { return V{std::round(v.x * 1e4) / 1e4, std::round(v.y * 1e4) / 1e4}; };
  e.a = r(e.a);
  e.b = r(e.b);
  e.c = e.a + r(e.c - e.a);
  return e;
}

// Posts' blocks inside the contour.
struct Post {
  bool zstep = false, dwell = false, restate = false, twice = false, g40_alone = false;
};

// The contour written as a program: a plunge beside it, a lead-in square
// onto its start, the contour (twice at two depths), a lead-out square off
// it, G40 on the lead-out or alone before it.
Program program_of(std::string name, const std::vector<Element>& contour, bool pocket, double r,
                   const Post& post, double lead) {
  Program p;
  p.name = std::move(name);
  p.radius = r;
  p.pocket = pocket;
  p.start = contour.front().a;
  // The contour runs counter-clockwise round a pocket under G41; the tool's
  // side is the normal `s` at the start.
  const V t =
      contour.front().arc
          ? (contour.front().ccw
                 ? left_of((1.0 / contour.front().radius()) * (contour.front().a - contour.front().c))
                 : -1.0 * left_of((1.0 / contour.front().radius()) * (contour.front().a - contour.front().c)))
          : (1.0 / norm(contour.front().b - contour.front().a)) * (contour.front().b - contour.front().a);
  const bool left = true;  // contours are given with the tool on their left
  const V s = left_of(t);
  const V from = p.start + lead * s;
  auto add = [&](const std::string& l) {
    p.lines.push_back(l);
    return static_cast<int>(p.lines.size());
  };
  add("G21 G90 G17 G40 G94");
  add("G0 X" + num(from.x, 4) + " Y" + num(from.y, 4) + " Z5");
  add("G1 Z-1 F300");
  add(std::string(left ? "G41.1" : "G42.1") + " D" + num(r, 4) + " G1 X" + num(p.start.x, 4) + " Y" +
      num(p.start.y, 4) + " F1500");
  for (int pass = 0; pass < (post.twice ? 2 : 1); ++pass) {
    if (pass == 1) add("G1 Z-2");
    for (size_t i = 0; i < contour.size(); ++i) {
      p.walls[add(words(contour[i]))] = contour[i];
      if (pass == 0 && i == contour.size() / 2) {
        if (post.zstep) add("G1 Z-1.5");
        if (post.dwell) add("G4 P0.1");
        if (post.restate) add(std::string(left ? "G41.1" : "G42.1") + " D" + num(r, 4));
      }
    }
  }
  const std::string out = "G1 X" + num(from.x, 4) + " Y" + num(from.y, 4);
  if (post.g40_alone) {
    add("G40");
    add(out);
  } else {
    add("G40 " + out);
  }
  add("G0 Z5");
  add("M30");
  return p;
}

// What a run gave: the sink's calls, and the refusal if any.
struct Outcome {
  std::vector<SinkCall> calls;
  std::optional<BxError> error;
};

// The tool centre's path at depth (below Z -0.5), each sampled move with the
// line the sink was told before it.
struct PathPiece {
  int line;
  std::vector<V> pts;
  bool at_depth;
};

std::vector<PathPiece> path_of(const std::vector<SinkCall>& calls) {
  std::vector<PathPiece> out;
  int line = 0;
  std::optional<V> from;
  double from_z = 0;
  for (const SinkCall& c : calls) {
    if (c.op == "set_line_number") line = static_cast<int>(c.numbers[0]);
    if (c.op != "straight_move" && c.op != "arc_move") continue;
    const V to{c.numbers[0], c.numbers[1]};
    const double z = c.numbers[2];
    if (from) {
      const std::vector<V> pts = sample_moves(*from, {c}, 0.05);
      out.push_back({line, pts, std::max(z, from_z) < -0.5});
    }
    from = to;
    from_z = z;
  }
  return out;
}

class CompensatedSections : public bxtest::InterpTest {
 protected:
  Outcome run(const Program& p) {
    interp_.reset();
    sink_.clear();
    std::string text;
    for (const std::string& l : p.lines) text += l + "\n";
    Outcome r;
    auto result = interp_.run_file(dir_.write("section.ngc", text).string());
    if (!result.ok()) r.error = result.error();
    r.calls = sink_.calls();
    return r;
  }

  std::string listing(const Program& p) const {
    std::string t;
    for (size_t i = 0; i < p.lines.size(); ++i) t += std::to_string(i + 1) + ": " + p.lines[i] + "\n";
    return t;
  }

  // The contract on one program. Returns what was found, for the fixed
  // reproducers' own expectations.
  struct Found {
    bool ran = false;
    bool fits = true;
    double nearest = 1e300;    // tool centre at depth to the walls
    double unfinished = 0;     // the worst wall point the tool reaches but did not cut
    double at_lead_point = 0;  // the same within 3 radii of the start
  };

  Found check(const Program& p, bool expect_fit_known = true) {
    SCOPED_TRACE(p.name);
    const Outcome r = run(p);
    Found f;
    f.ran = !r.error;
    std::vector<Element> walls;
    for (const auto& [line, e] : p.walls) walls.push_back(e);
    const std::vector<V> wall_pts = densified(walls);
    const Shape wall_shape = polyline(geos_, wall_pts);
    // Where the tool can be: inside the pocket eroded by the radius, or
    // outside the part grown by it.
    std::vector<V> ring = wall_pts;
    ring.push_back(ring.front());
    Shape area{geos_, GEOSGeom_createPolygon_r(
                          *geos_, GEOSGeom_createLinearRing_r(*geos_, sequence(geos_, ring)), nullptr, 0)};
    Shape clean{geos_, GEOSMakeValid_r(*geos_, area.get())};
    Shape room{geos_, GEOSBuffer_r(*geos_, clean.get(), p.pocket ? -p.radius * (1 + 1e-6) : p.radius, 32)};
    const Shape room_edge_shape{geos_, GEOSBoundary_r(*geos_, room.get())};
    const Prepared room_edge(geos_, room_edge_shape);
    // A pocket the tool can pass leaves it one room; every wall point away
    // from a corner lies within reach of that room's edge.
    f.fits = !GEOSisEmpty_r(*geos_, room.get()) && GEOSGetNumGeometries_r(*geos_, room.get()) == 1;
    std::vector<V> vertices = p.corners.value_or(std::vector<V>{});
    if (!p.corners) {
      for (const Element& e : walls) vertices.push_back(e.a);
    }
    auto near_vertex = [&](V q, double d) {
      return std::any_of(vertices.begin(), vertices.end(), [&](V v) { return norm(v - q) < d; });
    };
    // The middle of every wall, however short, is within reach; of a wall
    // written in pieces, every piece away from the corners it turns at.
    for (const Element& e : walls) {
      const V middle = 0.5 * (e.a + e.b);
      if (p.corners && near_vertex(middle, 2.5 * p.radius)) continue;
      if (f.fits && !e.arc) f.fits = room_edge.distance(middle) < p.radius + 0.02;
    }
    for (size_t i = 0; f.fits && i < wall_pts.size(); i += 5) {
      if (near_vertex(wall_pts[i], 2.5 * p.radius)) continue;
      f.fits = room_edge.distance(wall_pts[i]) < p.radius + 0.02;
    }

    // No gouge, run or refused.
    std::vector<V> depth_pts;
    for (const PathPiece& piece : path_of(r.calls)) {
      if (!piece.at_depth) continue;
      depth_pts.insert(depth_pts.end(), piece.pts.begin(), piece.pts.end());
      // The line reported is the line of the wall being cut.
      auto w = p.walls.find(piece.line);
      if (w == p.walls.end()) continue;
      const Shape own_shape = polyline(geos_, densified({w->second}));
      const Prepared own(geos_, own_shape);
      for (size_t i = 0; i < piece.pts.size(); i += 4) {
        const V q = piece.pts[i];
        const double d = own.distance(q);
        if (std::fabs(d - p.radius) > 0.01) {
          ADD_FAILURE() << listing(p) << "a move reported as line " << piece.line << " runs at (" << q.x
                        << ", " << q.y << "), " << d << " mm from that line's wall, not the radius";
          break;
        }
      }
    }
    if (!depth_pts.empty()) {
      const Shape path_shape = polyline(geos_, depth_pts);
      const Prepared path(geos_, path_shape);
      f.nearest = distance(geos_, path_shape, wall_shape);
      EXPECT_GE(f.nearest, p.radius - 1e-3)
          << listing(p) << (f.ran ? "ran" : "refused") << ", gouging " << p.radius - f.nearest << " mm";
      // Every wall point the tool reaches is cut, but at the lead point and
      // next to a corner (the planner's blend).
      if (f.ran && f.fits) {
        for (size_t i = 0; i < wall_pts.size(); i += 3) {
          const V q = wall_pts[i];
          const bool at_lead = norm(q - p.start) < 3 * p.radius;
          if ((at_lead && !p.lead_point) || near_vertex(q, 2.5 * p.radius)) continue;
          if (room_edge.distance(q) > p.radius + 0.02) continue;
          const double left = path.distance(q) - p.radius;
          (at_lead ? f.at_lead_point : f.unfinished) =
              std::max(at_lead ? f.at_lead_point : f.unfinished, left);
        }
        EXPECT_LT(f.unfinished, 0.025) << listing(p) << "left material on a wall the tool reaches";
        EXPECT_LT(f.at_lead_point, 0.01) << listing(p) << "left material at the lead point";
      }
    }
    if (r.error) {
      EXPECT_EQ(r.error->code, -3) << r.error->message;
      EXPECT_EQ(r.error->message.rfind("Cutter compensation would gouge: the tool radius", 0), 0u)
          << listing(p) << r.error->message;
      if (expect_fit_known) {
        EXPECT_FALSE(f.fits) << listing(p) << "a contour the tool passes was refused: " << r.error->message;
      }
    } else if (expect_fit_known) {
      EXPECT_TRUE(f.fits) << listing(p) << "ran where the tool cannot pass";
    }
    error_ = r.error;
    calls_ = r.calls;
    return f;
  }

  Geos geos_;
  bxtest::TempDir dir_;
  std::optional<BxError> error_;
  std::vector<SinkCall> calls_;
};

// ---- seeded contours

struct Rng {
  explicit Rng(uint32_t seed) : g(seed) {}
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(g); }
  bool chance(double p) { return uniform(0, 1) < p; }
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); }
  std::mt19937 g;
};

// A closed polygon (counter-clockwise), corners rounded by arcs larger than
// `min_round` at random, started in the middle of its first side.
std::vector<Element> rounded_polygon(const std::vector<V>& corner, Rng& rng, double min_round) {
  const size_t n = corner.size();
  std::vector<V> in(n), out(n);
  std::vector<std::optional<Element>> round(n);
  for (size_t i = 0; i < n; ++i) {
    const V q = corner[i], a = corner[(i + n - 1) % n], b = corner[(i + 1) % n];
    const V u1 = (1.0 / norm(q - a)) * (q - a), u2 = (1.0 / norm(b - q)) * (b - q);
    const double turn = std::atan2(cross(u1, u2), dot(u1, u2));
    in[i] = out[i] = q;
    const double radius = rng.chance(0.5) ? 0.0 : rng.uniform(min_round, min_round + 6);
    const double cut = radius * std::tan(std::fabs(turn) / 2);
    if (radius == 0 || std::fabs(turn) < 0.2 || cut > 0.4 * std::min(norm(q - a), norm(b - q))) continue;
    in[i] = q - cut * u1;
    out[i] = q + cut * u2;
    round[i] = arc(in[i], out[i], in[i] + (turn > 0 ? radius : -radius) * left_of(u1), turn > 0);
  }
  const V middle = 0.5 * (out[0] + in[1]);
  std::vector<Element> c{line(middle, in[1])};
  V at = in[1];
  for (size_t k = 1; k <= n; ++k) {
    const size_t i = k % n;
    if (round[i]) {
      c.push_back(*round[i]);
      at = out[i];
    }
    const V next = k == n ? middle : in[(i + 1) % n];
    c.push_back(line(at, next));
    at = next;
  }
  for (Element& e : c) e = rounded_element(e);
  return c;
}

std::vector<Element> reversed(const std::vector<Element>& c) {
  std::vector<Element> r;
  for (auto it = c.rbegin(); it != c.rend(); ++it) {
    Element e = *it;
    std::swap(e.a, e.b);
    e.ccw = !e.ccw;
    r.push_back(e);
  }
  // Start again in the middle of the first side written.
  return r;
}

Program seeded(const std::string& kind, uint32_t seed) {
  Rng rng(seed * 31 + static_cast<uint32_t>(kind.size()));
  double r = std::round(rng.uniform(0.5, 5.0) * 1000) / 1000;
  Post post;
  post.zstep = rng.chance(0.2);
  post.dwell = rng.chance(0.2);
  post.restate = rng.chance(0.2);
  post.twice = rng.chance(0.2);
  post.g40_alone = rng.chance(0.3);
  bool pocket = rng.chance(0.5);
  std::vector<Element> c;
  if (kind == "rect") {
    const double w = rng.uniform(6 * r + 4, 60), h = rng.uniform(6 * r + 4, 60);
    c = rounded_polygon({{0, 0}, {w, 0}, {w, h}, {0, h}}, rng, r + 0.5);
  } else if (kind == "polygon") {
    const int n = rng.between(5, 9);
    std::vector<V> corner;
    for (int i = 0; i < n; ++i) {
      const double angle = 2 * kPi * (i + rng.uniform(0, 0.3)) / n;
      corner.push_back(rng.uniform(22, 40) * V{std::cos(angle), std::sin(angle)});
    }
    c = rounded_polygon(corner, rng, r + 0.5);
  } else if (kind == "rooms") {
    // Two rooms joined by a passage, some narrower than the tool.
    pocket = true;
    const double neck = rng.uniform(0.6, 3.0) * 2 * r, len = rng.uniform(4, 15);
    const double a = neck + 4 * r + rng.uniform(10, 25), b = neck + 4 * r + rng.uniform(10, 25);
    const double y0 = a / 2 - neck / 2, y1 = a / 2 + neck / 2;
    c = rounded_polygon({{0, 0},
                         {a, 0},
                         {a, y0},
                         {a + len, y0},
                         {a + len, a / 2 - b / 2},
                         {a + len + b, a / 2 - b / 2},
                         {a + len + b, a / 2 + b / 2},
                         {a + len, a / 2 + b / 2},
                         {a + len, y1},
                         {a, y1},
                         {a, a},
                         {0, a}},
                        rng, 1e9);
  } else if (kind == "slot") {
    // A slot off a wide area, some narrower than the tool.
    pocket = true;
    const double w = rng.uniform(0.7, 3.0) * 2 * r, l = rng.uniform(10, 30);
    const double a = 6 * r + 10, m = 3 * r + 8 + w / 2;
    c = rounded_polygon({{0, 0},
                         {a, 0},
                         {a, m - w / 2},
                         {a + l, m - w / 2},
                         {a + l, m + w / 2},
                         {a, m + w / 2},
                         {a, 2 * m},
                         {0, 2 * m}},
                        rng, 1e9);
  } else {  // bore or boss: a whole circle, its centre written to 4 decimals
    const double R = std::round(rng.uniform(3.5 * r + 2, 3.5 * r + 30) * 1e4) / 1e4;
    const double phi = rng.uniform(0, 2 * kPi);
    const V cc{std::round(rng.uniform(-5, 5) * 1e4) / 1e4, std::round(rng.uniform(-5, 5) * 1e4) / 1e4};
    const V w = cc + R * V{std::cos(phi), std::sin(phi)};
    Element e = rounded_element(arc(w, w, cc, true));
    e.b = e.a;
    c = {e};
  }
  if (!pocket) c = reversed(c);  // the tool on the left, outside the part
  if (kind == "circle" && !pocket) c.front().b = c.front().a;
  return program_of(kind + " " + std::to_string(seed) + (pocket ? " pocket" : " profile"), c, pocket, r, post,
                    2.2 * r + 1.0);
}

TEST_F(CompensatedSections, SeededContoursHoldTheContract) {
  int ran = 0, refused = 0;
  for (const char* kind : {"rect", "polygon", "rooms", "slot", "circle"}) {
    for (uint32_t seed = 1; seed <= 24; ++seed) {
      const Program p = seeded(kind, seed);
      const Found f = check(p);
      (f.ran ? ran : refused) += 1;
    }
  }
  EXPECT_GT(ran, 60);
  EXPECT_GT(refused, 3);
}

// ---- the faults the contract shut out, one program each

Program fixed(std::string name, double r, bool pocket, const std::vector<std::string>& body,
              const std::map<int, Element>& walls, V start) {
  Program p;
  p.name = std::move(name);
  p.radius = r;
  p.pocket = pocket;
  p.lines = {"G21 G90 G17 G40 G94"};
  p.lines.insert(p.lines.end(), body.begin(), body.end());
  p.lines.push_back("M30");
  p.walls = walls;
  p.start = start;
  return p;
}

// A 40 x 20 rectangle cut outside (G42, counter-clockwise), started in the
// middle of its bottom side; walls on lines 5-10.
std::map<int, Element> rectangle_walls() {
  return {{5, line({20, 0}, {40, 0})},
          {6, line({40, 0}, {40, 20})},
          {7, line({40, 20}, {0, 20})},
          {8, line({0, 20}, {0, 0})},
          {9, line({0, 0}, {20, 0})}};
}

TEST_F(CompensatedSections, TheLastWallEndsAtItsCompensatedEndAndTheLeadOutLeavesFromThere) {
  const std::vector<std::string> contour{"G0 X20 Y-10 Z5", "G1 Z-1 F300", "G42.1 D2.5 G1 X20 Y0 F1500",
                                         "G1 X40 Y0",      "G1 X40 Y20",  "G1 X0 Y20",
                                         "G1 X0 Y0",       "G1 X20 Y0"};
  struct Case {
    const char* name;
    std::vector<std::string> ending;
  };
  const Case cases[] = {{"G40 alone, then a retract", {"G40", "G0 Z5"}},
                        {"G40 alone, then a lead-out", {"G40", "G1 X20 Y-10", "G0 Z5"}},
                        {"G40 with its lead-out", {"G40 G1 X20 Y-10", "G0 Z5"}}};
  for (const Case& c : cases) {
    std::vector<std::string> body = contour;
    body.insert(body.end(), c.ending.begin(), c.ending.end());
    const Program p = fixed(c.name, 2.5, false, body, rectangle_walls(), {20, 0});
    const Found f = check(p);
    EXPECT_TRUE(f.ran) << c.name;
    // The last wall is cut to (20, -2.5), where the first started; the tool
    // leaves from there, never through the programmed point at depth.
    bool reached = false;
    for (const PathPiece& piece : path_of(calls_)) {
      for (V q : piece.pts) reached = reached || (piece.at_depth && norm(q - V{20, -2.5}) < 1e-6);
    }
    EXPECT_TRUE(reached) << c.name << ": the last wall stops short of (20, -2.5)";
  }
}

TEST_F(CompensatedSections, TheCornerExampleEndsItsWallAtItsCompensatedEnd) {
  const Program p =
      fixed("corner example with a lead-out", 1.0, false,
            {"G0 X0 Y0 Z5", "G1 Z-1 F100", "G41.1 D1 G1 X10 Y0", "G1 X10 Y-10", "G40 G1 X20 Y-10"},
            {{5, line({10, 0}, {10, -10})}}, {0, 0});
  const Outcome r = run(p);
  ASSERT_FALSE(r.error) << r.error->message;
  std::vector<V> ends;
  for (const SinkCall& c : r.calls) {
    if (c.op == "straight_move" || c.op == "arc_move") ends.push_back({c.numbers[0], c.numbers[1]});
  }
  ASSERT_GE(ends.size(), 2u);
  const V wall_end = ends[ends.size() - 2];
  EXPECT_NEAR(wall_end.x, 11, 1e-9);
  EXPECT_NEAR(wall_end.y, -10, 1e-9);
}

// A bore R10 at (20, 20) whose centre a post rounded, after an arc lead-in
// tangent to it; a boss of R10 after a line tangent to it; a bore with a
// 10-degree overlap and an arc lead-out, started at 0 degrees.
TEST_F(CompensatedSections, WholeCirclesRunWhateverTheirRoundingStartOrOverlap) {
  const Element bore = arc({20, 10}, {20, 10}, {20.0001, 20}, true);
  const Element boss = arc({20, 10}, {20, 10}, {20.0001, 20}, false);
  const double c10 = std::cos(kPi / 18), s10 = std::sin(kPi / 18);
  const Element ring = arc({30, 20}, {30, 20}, {20, 20}, true);
  const Program cases[] = {
      fixed("bore, rounded centre", 2.5, true,
            {"G0 X20 Y20 Z5", "G1 Z-1 F300", "G41.1 D2.5 G1 X15 Y15 F1500", "G3 X20 Y10 I5 J0",
             "G3 X20 Y10 I0.0001 J10", "G3 X25 Y15 I0 J5", "G40 G1 X20 Y20", "G0 Z5"},
            {{6, bore}}, {20, 10}),
      fixed("boss, tangent line lead-in", 2.5, false,
            {"G0 X40 Y10 Z5", "G1 Z-1 F300", "G41.1 D2.5 G1 X20 Y10 F1500", "G2 X20 Y10 I0.0001 J10",
             "G40 G1 X20 Y0", "G0 Z5"},
            {{5, boss}}, {20, 10}),
      fixed("bore, overlap and arc lead-out", 2.0, true,
            {"G0 X25 Y20 Z5", "G1 Z-1 F300", "G41.1 D2 G1 X25 Y15 F1500", "G3 X30 Y20 I0 J5",
             "G3 X30 Y20 I-10 J0", "G3 X" + num(20 + 10 * c10, 4) + " Y" + num(20 + 10 * s10, 4) + " I-10 J0",
             "G3 X" + num(20 + 5 * c10, 4) + " Y" + num(20 + 5 * s10, 4) + " I" + num(-2.5 * c10, 4) + " J" +
                 num(-2.5 * s10, 4),
             "G40 G1 X20 Y20", "G0 Z5"},
            {{6, ring}}, {30, 20}),
  };
  for (const Program& p : cases) {
    const Found f = check(p);
    EXPECT_TRUE(f.ran) << p.name << ": " << (error_ ? error_->message : "");
  }
}

// A contour cut at two depths under one G41, the second pass after a plunge.
TEST_F(CompensatedSections, AContourCutAtTwoDepthsUnderOneCompensationRuns) {
  Post post;
  post.twice = true;
  Rng rng(7);
  const std::vector<Element> c = rounded_polygon({{0, 0}, {30, 0}, {30, 20}, {0, 20}}, rng, 3.5);
  for (bool alone : {false, true}) {
    post.g40_alone = alone;
    const Program p = program_of(alone ? "two depths, G40 alone" : "two depths", c, true, 2.5, post, 6.5);
    const Found f = check(p);
    EXPECT_TRUE(f.ran) << p.name << ": " << (error_ ? error_->message : "");
  }
}

// Two rooms joined by a 4 mm passage for a tool of 5 mm, and a slot 4 mm
// wide off a wide area: refused before the tool comes beside a wall, naming
// a line of the passage.
TEST_F(CompensatedSections, ANarrowPassageIsRefusedBeforeItIsCutNamingIt) {
  Rng rng(1);
  const std::vector<Element> rooms = rounded_polygon({{0, 0},
                                                      {20, 0},
                                                      {20, 8},
                                                      {30, 8},
                                                      {30, 0},
                                                      {50, 0},
                                                      {50, 20},
                                                      {30, 20},
                                                      {30, 12},
                                                      {20, 12},
                                                      {20, 20},
                                                      {0, 20}},
                                                     rng, 1e9);
  const std::vector<Element> slot =
      rounded_polygon({{0, 0}, {40, 0}, {40, 18}, {60, 18}, {60, 22}, {40, 22}, {40, 40}, {0, 40}}, rng, 1e9);
  for (const auto& [name, c, narrow_y] :
       {std::tuple{"two rooms and a passage", rooms, std::pair{8.0, 12.0}},
        std::tuple{"a slot off a wide area", slot, std::pair{18.0, 22.0}}}) {
    const Program p = program_of(name, c, true, 2.5, Post{}, 6.5);
    check(p);
    ASSERT_TRUE(error_) << name;
    // Nothing went out but the way onto the contour.
    size_t at_depth = 0;
    for (const PathPiece& piece : path_of(calls_)) at_depth += piece.at_depth ? 1 : 0;
    EXPECT_LE(at_depth, 1u) << name;
    // The named line is a wall of the narrow place.
    const auto w = p.walls.find(error_->line);
    ASSERT_NE(w, p.walls.end()) << name << ": " << error_->message;
    const Element& e = w->second;
    const bool on_narrow = [&] {
      for (double y : {e.a.y, e.b.y})
        if (std::fabs(y - narrow_y.first) < 1e-6 || std::fabs(y - narrow_y.second) < 1e-6) return true;
      return false;
    }();
    EXPECT_TRUE(on_narrow) << name << ": named line " << error_->line << " (" << p.lines[error_->line - 1]
                           << ")";
  }
}

// A pocket entered diagonally from outside through its first corner: the
// lead move crosses a wall, and the refusal names it.
TEST_F(CompensatedSections, ALeadMoveThroughAWallIsRefusedNamingIt) {
  const Program p = fixed("pocket entered through its corner", 2.5, true,
                          {"G0 X-10 Y-10 Z5", "G1 Z-1 F300", "G41.1 D2.5 G1 X0 Y0 F1500", "G1 X30 Y0",
                           "G1 X30 Y20", "G1 X0 Y20", "G1 X0 Y0", "G40 G1 X-10 Y-10", "G0 Z5"},
                          {{5, line({0, 0}, {30, 0})},
                           {6, line({30, 0}, {30, 20})},
                           {7, line({30, 20}, {0, 20})},
                           {8, line({0, 20}, {0, 0})}},
                          {0, 0});
  check(p, false);
  ASSERT_TRUE(error_);
  EXPECT_TRUE(error_->line == 4 || error_->line == 9) << error_->message;
  EXPECT_NE(error_->message.find("lead"), std::string::npos) << error_->message;
}

// Each move is reported with its own line while it is cut: walls of lines
// 5-9 are not labelled with the lines read after them.
TEST_F(CompensatedSections, EachMoveIsReportedWithItsOwnLine) {
  std::vector<std::string> body{"G0 X20 Y-10 Z5", "G1 Z-1 F300", "G42.1 D2.5 G1 X20 Y0 F1500",
                                "G1 X40 Y0",      "G1 X40 Y20",  "G1 X0 Y20",
                                "G1 X0 Y0",       "G1 X20 Y0",   "G40 G1 X20 Y-10"};
  const Program p = fixed("rectangle", 2.5, false, body, rectangle_walls(), {20, 0});
  check(p);
  std::vector<int> lines;
  for (const PathPiece& piece : path_of(calls_)) {
    if (piece.at_depth && (lines.empty() || lines.back() != piece.line)) lines.push_back(piece.line);
  }
  EXPECT_EQ(lines, (std::vector<int>{4, 5, 6, 7, 8, 9, 10}));
}

// ---- contours written as CAM posts write them: short lines

// Points rounded as a post writes them.
V rounded(V v, int decimals) {
  const double k = std::pow(10.0, decimals);
  return {std::round(v.x * k) / k, std::round(v.y * k) / k};
}

// A closed polyline through the points (counter-clockwise round a pocket),
// started at the first.
std::vector<Element> polyline_contour(const std::vector<V>& pts) {
  std::vector<Element> c;
  for (size_t i = 0; i < pts.size(); ++i) c.push_back(line(pts[i], pts[(i + 1) % pts.size()]));
  return c;
}

// An ellipse of half axes a, b round (cx, cy) as n lines, counter-clockwise
// from its right end.
std::vector<Element> ellipse_lines(double a, double b, V centre, int n, int decimals) {
  std::vector<V> pts;
  for (int i = 0; i < n; ++i) {
    const double t = 2 * kPi * i / n;
    pts.push_back(rounded(centre + V{a * std::cos(t), b * std::sin(t)}, decimals));
  }
  return polyline_contour(pts);
}

// A rectangle pocket turned by `turn`, each side written in pieces of about
// `piece` mm, with an optional notch `notch` wide and 20 deep in its bottom
// side; started in the middle of the bottom side.
std::vector<Element> pieced_rectangle(double w, double h, double turn, double piece, int decimals,
                                      double notch = 0) {
  std::vector<V> corner;
  if (notch > 0) {
    corner = {{w / 2 + notch / 2, 0},
              {w, 0},
              {w, h},
              {0, h},
              {0, 0},
              {w / 2 - notch / 2, 0},
              {w / 2 - notch / 2, -20},
              {w / 2 + notch / 2, -20}};
  } else {
    corner = {{w / 2, 0}, {w, 0}, {w, h}, {0, h}, {0, 0}};
  }
  std::vector<V> pts;
  for (size_t i = 0; i < corner.size(); ++i) {
    const V a = corner[i], b = corner[(i + 1) % corner.size()];
    const int n = std::max(1, static_cast<int>(std::ceil(norm(b - a) / piece)));
    for (int k = 0; k < n; ++k) pts.push_back(rounded(turned(a + (double(k) / n) * (b - a), turn), decimals));
  }
  return polyline_contour(pts);
}

// The corners of a contour of short lines: where it turns by more than 5
// degrees.
std::vector<V> turns_of(const std::vector<Element>& c) {
  std::vector<V> out;
  for (size_t i = 0; i < c.size(); ++i) {
    const Element& p = c[(i + c.size() - 1) % c.size()];
    const V d1 = p.b - p.a, d2 = c[i].b - c[i].a;
    if (std::fabs(std::atan2(cross(d1, d2), dot(d1, d2))) > 5 * kPi / 180) out.push_back(c[i].a);
  }
  return out;
}

// The program with an arc lead-in and lead-out of radius `lead` tangent to
// the contour's first move at its start, instead of the square leads (or
// only an arc lead-out).
Program with_arc_leads(Program p, const std::vector<Element>& contour, double lead, int decimals,
                       bool lead_in = true) {
  const V t = (1.0 / norm(contour.front().b - contour.front().a)) * (contour.front().b - contour.front().a);
  const V n = left_of(t), c = p.start + lead * n;
  const V from = rounded(c - lead * t, decimals), back = rounded(c + lead * t, decimals);
  const V ci = rounded(c, decimals) - from, co = rounded(c, decimals) - p.start;
  for (std::string& l : p.lines) {
    if (lead_in && l.rfind("G0 X", 0) == 0) l = "G0 X" + num(from.x, 4) + " Y" + num(from.y, 4) + " Z5";
    if (lead_in && l.rfind("G41.1", 0) == 0) {
      l = "G41.1 D" + num(p.radius, 4) + " G3 X" + num(p.start.x, 4) + " Y" + num(p.start.y, 4) + " I" +
          num(ci.x, 4) + " J" + num(ci.y, 4) + " F1500";
    }
    if (l.rfind("G40", 0) == 0) {
      l = "G3 X" + num(back.x, 4) + " Y" + num(back.y, 4) + " I" + num(co.x, 4) + " J" + num(co.y, 4) +
          "\nG40 G1 X" + num(c.x, 4) + " Y" + num(c.y, 4);
    }
  }
  // The lead-out arc's line shifts the lines after it; none of them is a
  // wall.
  std::string text;
  for (const std::string& l : p.lines) text += l + "\n";
  p.lines.clear();
  for (size_t a = 0, b; a < text.size(); a = b + 1) {
    b = text.find('\n', a);
    p.lines.push_back(text.substr(a, b - a));
  }
  return p;
}

TEST_F(CompensatedSections, ContoursOfShortLinesHoldTheContract) {
  // Square leads (G40 on the lead-out move or alone before it), arc leads,
  // or a square lead-in with an arc lead-out.
  enum Leads { kSquare, kSquareG40Alone, kArcs, kArcOut };
  struct Case {
    std::string name;
    std::vector<Element> contour;
    bool pocket;
    double r;
    Leads leads;
    bool fits;
  };
  const V c{40, 30};
  std::vector<V> gon;
  for (int i = 0; i < 128; ++i)
    gon.push_back(rounded(c + 40 * V{std::cos(2 * kPi * i / 128), std::sin(2 * kPi * i / 128)}, 4));
  const Case cases[] = {
      {"ellipse 60 x 40 in 1000 lines, 4 decimals, perpendicular lead", ellipse_lines(30, 20, c, 1000, 4),
       true, 3, kSquare, true},
      {"ellipse in 3000 lines, 4 decimals, arc leads", ellipse_lines(30, 20, c, 3000, 4), true, 3, kArcs,
       true},
      {"ellipse profile in 1000 lines, 4 decimals", reversed(ellipse_lines(30, 20, c, 1000, 4)), false, 3,
       kSquare, true},
      {"128-gon of radius 40 as a profile, perpendicular lead", reversed(polyline_contour(gon)), false, 3,
       kSquare, true},
      {"pocket turned 7 degrees, sides in 1 mm pieces to 4 decimals", pieced_rectangle(40, 30, 0.12, 1.0, 4),
       true, 3, kSquare, true},
      {"pocket with a notch narrower than the tool, in 0.5 mm pieces",
       pieced_rectangle(40, 30, 0.12, 0.5, 4, 4.5), true, 3, kSquare, false},
      // The lead's path meets the curve a radius along it, over its first
      // pieces: they are cut however the contour is left.
      {"ellipse in 1000 lines, perpendicular lead, G40 alone", ellipse_lines(30, 20, c, 1000, 4), true, 2.5,
       kSquareG40Alone, true},
      {"ellipse profile in 600 lines, perpendicular lead-in, arc lead-out",
       reversed(ellipse_lines(30, 20, c, 600, 4)), false, 2, kArcOut, true},
      {"ellipse in 600 lines, perpendicular lead-in, arc lead-out", ellipse_lines(30, 20, c, 600, 4), true, 4,
       kArcOut, true},
  };
  for (const Case& k : cases) {
    Post post;
    post.g40_alone = k.leads == kSquareG40Alone;
    Program p = program_of(k.name, k.contour, k.pocket, k.r, post, 2.2 * k.r + 1.0);
    if (k.leads == kArcs || k.leads == kArcOut)
      p = with_arc_leads(p, k.contour, 1.5 * k.r, 4, k.leads == kArcs);
    p.corners = turns_of(k.contour);
    p.lead_point = true;
    check(p);
    EXPECT_EQ(!error_, k.fits) << k.name << ": " << (error_ ? error_->message : "ran");
    if (!k.fits && error_) {
      size_t at_depth = 0;
      for (const PathPiece& piece : path_of(calls_)) at_depth += piece.at_depth ? 1 : 0;
      EXPECT_LE(at_depth, 1u) << k.name << ": cut before the refusal";
    }
  }
}

// Two rooms joined by a passage narrower than the tool, their sides in
// 0.02 mm pieces: a section of more than 7 000 moves, refused before the
// tool cuts beside any wall, naming a wall of the passage.
TEST_F(CompensatedSections, ALongSectionIsJudgedWholeBeforeAnythingIsCut) {
  const std::vector<V> corner{{0, 0},   {20, 0},  {20, 8},  {30, 8},  {30, 0},  {50, 0},
                              {50, 20}, {30, 20}, {30, 12}, {20, 12}, {20, 20}, {0, 20}};
  std::vector<V> pts{{10, 0}};
  for (size_t i = 1; i <= corner.size(); ++i) {
    const V a = i == 1 ? V{10, 0} : corner[i - 1], b = corner[i % corner.size()];
    const int n = static_cast<int>(std::round(norm(b - a) / 0.02));
    for (int k = 1; k <= n; ++k) pts.push_back(rounded(a + (double(k) / n) * (b - a), 4));
  }
  pts.pop_back();  // back at the start
  const std::vector<Element> rooms = polyline_contour(pts);
  ASSERT_GT(rooms.size(), 7000u);
  Program p = program_of("two rooms and a passage in 0.02 mm pieces", rooms, true, 2.5, Post{}, 6.5);
  p.corners = turns_of(rooms);
  check(p);
  ASSERT_TRUE(error_);
  size_t at_depth = 0;
  for (const PathPiece& piece : path_of(calls_)) at_depth += piece.at_depth ? 1 : 0;
  EXPECT_LE(at_depth, 1u);
  const auto w = p.walls.find(error_->line);
  ASSERT_NE(w, p.walls.end()) << error_->message;
  const double y = w->second.a.y;
  EXPECT_TRUE(std::fabs(y - 8) < 1e-3 || std::fabs(y - 12) < 1e-3) << "named line " << error_->line;
}

// A bore R10 entered by an arc lead that meets it a little off tangent,
// turned inward (its end a hair outside the circle) or by a post's
// rounding: the bore runs whole.
TEST_F(CompensatedSections, ABoreEnteredSlightlyOffTangentRunsWhole) {
  for (double degrees : {-0.05, -0.5, -2.0, -10.0, 0.5, 10.0}) {
    const double th = degrees * kPi / 180;
    const V w{30, 20}, d{std::sin(th), std::cos(th)}, lc = w + 3 * left_of(d);
    const V from = lc + turned(w - lc, -kPi / 2);
    const Program p = fixed("bore entered " + std::to_string(degrees) + " degrees off tangent", 1.0, true,
                            {"G0 X" + num(from.x, 4) + " Y" + num(from.y, 4) + " Z5", "G1 Z-1 F300",
                             "G41.1 D1 G1 X" + num(from.x, 4) + " Y" + num(from.y, 4) + " F1500",
                             "G3 X30 Y20 I" + num(lc.x - from.x, 4) + " J" + num(lc.y - from.y, 4),
                             "G3 X30 Y20 I-10 J0", "G40 G1 X20 Y20", "G0 Z5"},
                            {{6, arc({30, 20}, {30, 20}, {20, 20}, true)}}, {30, 20});
    const Found f = check(p);
    EXPECT_TRUE(f.ran) << p.name << ": " << (error_ ? error_->message : "");
  }
}

}  // namespace
