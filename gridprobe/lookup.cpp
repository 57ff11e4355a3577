#include "lookup.h"

#include "gridfile.h"

#include <cmath>
#include <cstdint>

// floor(q) as a signed 32-bit index; NaN, infinities and values out of range
// all become INT32_MIN, which the range test then rejects.
static std::int32_t cell_index(double q) {
  double f = std::floor(q);
  if (!(f >= -2147483648.0 && f <= 2147483647.0))
    return INT32_MIN;
  return static_cast<std::int32_t>(f);
}

static double z_at(std::int32_t column, std::int32_t row) { return grid[row * n_x + column].z; }

// Every operation below is one double-precision operation in the order
// written; the build forbids contraction into fused multiply-adds, and the
// two divisions of each term must stay two divisions.
double interpolate_at(double x, double y) {
  if (grid == nullptr || n_x < 2 || n_y < 2)
    return 0.0;
  double hx = grid[1].x - grid[0].x;
  double hy = grid[n_x].y - grid[0].y;
  double qx = (x - grid[0].x) / hx;
  std::int32_t i = cell_index(qx);
  double qy = (y - grid[0].y) / hy;
  std::int32_t j = cell_index(qy);

  if (i < 0 || i >= n_x || j < 0 || j >= n_y)
    return 0.0;
  // A point from the last node up to one step beyond it uses the last cell.
  if (i == n_x - 1)
    i = n_x - 2;
  if (j == n_y - 1)
    j = n_y - 2;

  double x0 = grid[i].x;
  double y0 = grid[j * n_x].y;
  double t1 = ((((x0 + hx) - x) * z_at(i, j)) * ((y0 + hy) - y)) / hx / hy;
  double t2 = (((x - x0) * z_at(i + 1, j)) * ((y0 + hy) - y)) / hx / hy;
  double t3 = ((((x0 + hx) - x) * z_at(i, j + 1)) * (y - y0)) / hx / hy;
  double t4 = (((x - x0) * z_at(i + 1, j + 1)) * (y - y0)) / hx / hy;
  return ((t1 + t2) + t3) + t4;
}
