#pragma once
// The XY path of a run as an SVG drawing: feed moves coloured by speed (blue
// slow, red fast), rapids dashed grey.

#include <string>
#include <vector>

class PathSvg {
 public:
  // One tool-tip sample; points closer than the resolution to the last kept
  // point of the same kind are dropped, so long runs stay small.
  void add(double x, double y, double speed, bool rapid);
  // Writes the drawing; false with a reason when the file cannot be written.
  bool write(const std::string& path, std::string* error) const;

 private:
  struct Point {
    double x, y, speed;
  };
  struct Run {
    bool rapid;
    std::vector<Point> points;
  };
  std::vector<Run> runs_;
  double peak_speed_ = 0.0;
};
