/*
 * Collects tool positions into runs of feed or rapid motion and draws them as SVG polylines.
 * Samples are thinned as they are added, while the highest feed speed is tracked. Colours are
 * relative to that peak, so they are chosen only when the drawing is written, after all samples
 * are in. Writing goes over the runs twice, first for the bounds and then for the lines, and
 * changes nothing stored.
 */
#include "path_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/regular_file.h"

namespace {

constexpr double kResolution = 0.05;  // mm between kept samples
constexpr int kSpeedBands = 8;

// Blue (slow) to red (fast) through green.
std::string band_colour(int band) {
  // t goes from 0 for the lowest band to 1 for the highest: band 0 gives #0000ff and band 7 gives
  // #ff0000.
  const double t = static_cast<double>(band) / (kSpeedBands - 1);
  const int r = static_cast<int>(std::lround(255 * std::clamp(2.0 * t - 0.5, 0.0, 1.0)));
  const int g = static_cast<int>(std::lround(200 * (1.0 - std::fabs(2.0 * t - 1.0))));
  const int b = static_cast<int>(std::lround(255 * std::clamp(1.5 - 2.0 * t, 0.0, 1.0)));
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", r, g, b);
  return buf;
}

}  // namespace

void PathSvg::add(double x, double y, double speed, bool rapid) {
  // A single infinite coordinate would ruin the bounds of the whole drawing.
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  if (runs_.empty() || runs_.back().rapid != rapid) {
    Run run{rapid, {}};
    // Start where the previous run ended, so the drawing has no gaps.
    if (!runs_.empty() && !runs_.back().points.empty()) run.points.push_back(runs_.back().points.back());
    runs_.push_back(std::move(run));
  }
  auto& pts = runs_.back().points;
  // Measured from the last kept point, so slow motion still adds up: with steps of 0.02 mm, the
  // samples at 0.02 and 0.04 are dropped and the one at 0.06 is kept.
  if (!pts.empty() && std::hypot(x - pts.back().x, y - pts.back().y) < kResolution) return;
  pts.push_back({x, y, speed});
  // Rapids stay out of the peak, or their speed would push the feed moves into the slow colours.
  if (!rapid) peak_speed_ = std::max(peak_speed_, speed);
}

bool PathSvg::write(const std::string& path, std::string* error) const {
  double min_x = std::numeric_limits<double>::max(), min_y = min_x;
  double max_x = std::numeric_limits<double>::lowest(), max_y = max_x;
  for (const auto& run : runs_) {
    for (const auto& p : run.points) {
      min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
      min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
    }
  }
  // The bounds are still inverted when there are no points; the drawing is then an empty square
  // around the origin.
  if (min_x > max_x) min_x = max_x = min_y = max_y = 0.0;
  // A path of 100 by 40 mm gets a margin of 5 and a drawing of 110 by 50. The floor of 1.0 keeps
  // the width above zero for the division in the height attribute.
  const double margin = std::max({max_x - min_x, max_y - min_y, 1.0}) * 0.05;
  const double width = max_x - min_x + 2 * margin, height = max_y - min_y + 2 * margin;
  const double stroke = std::max(width, height) / 600.0;

  bx::platform::RegularFileWriter writer(path, bx::platform::WriteMode::kReplace);
  std::FILE* f = writer.release_as_stream();
  if (f == nullptr) {
    if (error) *error = "cannot write " + path + " (" + writer.failure_text() + ")";
    return false;
  }
  // Machine Y points up; SVG's y points down, so the drawing flips it.
  std::fprintf(f,
               "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"%.3f %.3f %.3f %.3f\" "
               "width=\"800\" height=\"%.0f\">\n",
               min_x - margin, -(max_y + margin), width, height, 800.0 * height / width);
  std::fprintf(f, "<rect x=\"%.3f\" y=\"%.3f\" width=\"%.3f\" height=\"%.3f\" fill=\"white\"/>\n", min_x - margin,
               -(max_y + margin), width, height);
  for (const auto& run : runs_) {
    // A run can hold just the point carried over from the one before, when its own samples all lay
    // too close to it.
    if (run.points.size() < 2) continue;
    if (run.rapid) {
      std::fprintf(f, "<polyline fill=\"none\" stroke=\"#909090\" stroke-width=\"%.4f\" stroke-dasharray=\"%.4f\" points=\"",
                   stroke, stroke * 4);
      for (const auto& p : run.points) std::fprintf(f, "%.3f,%.3f ", p.x, -p.y);
      std::fprintf(f, "\"/>\n");
      continue;
    }
    // One polyline per stretch of equal speed band.
    size_t i = 0;
    while (i + 1 < run.points.size()) {
      const auto band_of = [&](const Point& p) {
        const double t = peak_speed_ > 0 ? p.speed / peak_speed_ : 0.0;
        // The peak speed itself gives 8 and is clamped to band 7; 450 of a peak of 1000 gives 3.6,
        // so band 3.
        return std::clamp(static_cast<int>(t * kSpeedBands), 0, kSpeedBands - 1);
      };
      // A segment takes its colour from the point it ends at, so the speed of a run's first point
      // is not used.
      const int band = band_of(run.points[i + 1]);
      std::fprintf(f, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"%.4f\" points=\"%.3f,%.3f ",
                   band_colour(band).c_str(), stroke * 1.5, run.points[i].x, -run.points[i].y);
      size_t j = i + 1;
      while (j < run.points.size() && band_of(run.points[j]) == band) {
        std::fprintf(f, "%.3f,%.3f ", run.points[j].x, -run.points[j].y);
        ++j;
      }
      std::fprintf(f, "\"/>\n");
      // The next stretch starts at the last point of this one, so they join: if points 1 and 2
      // share a band and 3 and 4 another, the lines are 0-1-2 and 2-3-4.
      i = j - 1;
    }
  }
  std::fprintf(f, "</svg>\n");
  // Read before closing, as the stream is gone afterwards; fclose can still fail while flushing,
  // so both results count.
  const bool ok = std::ferror(f) == 0;
  if (std::fclose(f) != 0 || !ok) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}
