/*
 * Turns one grid into the hashes of a VisualPrint, one per orientation and one per entry of
 * CENTRE_SIDES. Each middle region is cut out and stretched to a full grid first, and is hashed
 * only when its spread reaches MIN_CENTRE_CONTRAST. Nothing is kept between calls.
 */
#include "fingerprint/visual_print.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace phash {

namespace {

// Positions outside the grid take the nearest edge cell, because bilinear asks for row or column
// -1 when a point lies within half a cell of the border.
double sample(const Grid& grid, int r, int c) {
  r = std::clamp(r, 0, GRID_SIDE - 1);
  c = std::clamp(c, 0, GRID_SIDE - 1);
  return grid[static_cast<std::size_t>(r) * GRID_SIDE + static_cast<std::size_t>(c)];
}

// The grid's value at (y, x) in cell units, cell centres at k + 0.5.
double bilinear(const Grid& grid, double y, double x) {
  const double fy = y - 0.5, fx = x - 0.5;
  const int r = static_cast<int>(std::floor(fy)), c = static_cast<int>(std::floor(fx));
  const double dy = fy - r, dx = fx - c;
  return (1 - dy) * ((1 - dx) * sample(grid, r, c) + dx * sample(grid, r, c + 1)) +
         dy * ((1 - dx) * sample(grid, r + 1, c) + dx * sample(grid, r + 1, c + 1));
}

double spread(const Grid& grid) {
  double sum = 0, squares = 0;
  for (double v : grid) {
    sum += v;
    squares += v * v;
  }
  const double n = static_cast<double>(grid.size());
  const double mean = sum / n;
  // Rounding can push a flat grid's variance just below zero; without the floor the root would be
  // NaN, which never compares as below the contrast limit.
  return std::sqrt(std::max(0.0, squares / n - mean * mean));
}

}  // namespace

Grid centre_region(const Grid& grid, double side) {
  // With side 0.70 and 32 cells, span is 22.4, start 4.8 and step 0.7, so samples run from 5.15 to
  // 26.85.
  const double span = GRID_SIDE * side;
  const double start = (GRID_SIDE - span) / 2;
  const double step = span / GRID_SIDE;
  Grid out;
  for (int r = 0; r < GRID_SIDE; ++r)
    for (int c = 0; c < GRID_SIDE; ++c)
      out[static_cast<std::size_t>(r) * GRID_SIDE + static_cast<std::size_t>(c)] =
          bilinear(grid, start + (r + 0.5) * step, start + (c + 0.5) * step);
  return out;
}

VisualPrint visual_print(const Grid& upright_grid) {
  VisualPrint print;
  for (int o = 1; o <= ORIENTATIONS; ++o)
    print.turned[static_cast<std::size_t>(o - 1)] = hash_of_grid(upright(upright_grid, o));
  for (std::size_t k = 0; k < CENTRE_SIDES.size(); ++k) {
    const Grid region = centre_region(upright_grid, CENTRE_SIDES[k]);
    print.centre[k] = spread(region) < MIN_CENTRE_CONTRAST ? NO_CENTRE : hash_of_grid(region);
  }
  return print;
}

}  // namespace phash
