#include "lookup.h"

#include "gridfile.h"
#include "messages.h"
#include "workers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

// floor(q) as a signed 32-bit index; NaN, infinities and values out of range
// all become INT32_MIN, which the range test then rejects.
static std::int32_t cell_index(double q) {
  double f = std::floor(q);
  if (!(f >= -2147483648.0 && f <= 2147483647.0))
    return INT32_MIN;
  return static_cast<std::int32_t>(f);
}

static double z_at(const GridView &g, std::int32_t column, std::int32_t row) {
  return grid_z(g, static_cast<std::size_t>(row) * static_cast<std::size_t>(g.nx) +
                       static_cast<std::size_t>(column));
}

static bool between(double v, double a, double b) {
  return a <= b ? a <= v && v <= b : b <= v && v <= a;
}

// Where the file ended before the last node of a side, that side is where
// the steps of the first two columns and rows put it.
bool within_nodes(const GridView &g, double x, double y) {
  if (g.xs == nullptr || g.nx < 2 || g.ny < 2)
    return false;
  const std::size_t last_row = static_cast<std::size_t>(g.ny - 1) * static_cast<std::size_t>(g.nx);
  const double x0 = grid_x(g, 0), y0 = grid_y(g, 0);
  const bool x_inside = g.nodes_read >= static_cast<std::size_t>(g.nx)
                            ? between(x, x0, grid_x(g, g.nx - 1))
                            : between((x - x0) / (grid_x(g, 1) - x0), 0, g.nx - 1);
  const bool y_inside = g.nodes_read > last_row
                            ? between(y, y0, grid_y(g, g.ny - 1))
                            : between((y - y0) / (grid_y(g, 1) - y0), 0, g.ny - 1);
  return x_inside && y_inside;
}

// A point's cell: its first column and row, and the steps. The calls on
// it below keep the linkage they had in the lookup's header: made internal,
// the batch loop of sample_points was inlined otherwise and took 1.16 times
// as long on one core (2000^2 nodes, 2 M points, 11 paired runs).
struct GridCell {
  std::int32_t i, j;
  double hx, hy;
};

// The steps are those of the first two columns and rows. past_last_node
// takes points up to one step beyond the last node, in the last cell.
static bool place(const GridView &g, double x, double y, GridCell *cell, bool past_last_node) {
  if (g.xs == nullptr || g.nx < 2 || g.ny < 2)
    return false;
  const double x0 = grid_x(g, 0), y0 = grid_y(g, 0);
  cell->hx = grid_x(g, 1) - x0;
  cell->hy = grid_y(g, 1) - y0;
  double qx = (x - x0) / cell->hx;
  cell->i = cell_index(qx);
  double qy = (y - y0) / cell->hy;
  cell->j = cell_index(qy);

  if (cell->i < 0 || cell->i >= g.nx || cell->j < 0 || cell->j >= g.ny)
    return false;
  // The last node's own coordinates bound the grid, not the first step
  // taken n - 1 times: written rounded, the two can differ either way.
  if (!past_last_node && !within_nodes(g, x, y))
    return false;
  // A point from the last node up to one step beyond it uses the last cell.
  if (cell->i == g.nx - 1)
    cell->i = g.nx - 2;
  if (cell->j == g.ny - 1)
    cell->j = g.ny - 2;
  return true;
}

// The cell that holds (x, y), false where lookup_at is false; and the
// same for points within_nodes only, false for a point beyond the last
// node, where find_cell takes the last cell and interpolate_in_cell
// extrapolates.
bool find_cell(const GridView &g, double x, double y, GridCell *cell) {
  return place(g, x, y, cell, true);
}

bool find_cell_within_nodes(const GridView &g, double x, double y, GridCell *cell) {
  return place(g, x, y, cell, false);
}

// z in the cell, exactly as lookup_at gives it.

// Every operation below is one double-precision operation in the order
// written; the build forbids contraction into fused multiply-adds, and the
// two divisions of each term must stay two divisions.
double interpolate_in_cell(const GridView &g, const GridCell &cell, double x, double y) {
  const std::int32_t i = cell.i, j = cell.j;
  const double hx = cell.hx, hy = cell.hy;
  double x0 = grid_x(g, i);
  double y0 = grid_y(g, j);
  double t1 = ((((x0 + hx) - x) * z_at(g, i, j)) * ((y0 + hy) - y)) / hx / hy;
  double t2 = (((x - x0) * z_at(g, i + 1, j)) * ((y0 + hy) - y)) / hx / hy;
  double t3 = ((((x0 + hx) - x) * z_at(g, i, j + 1)) * (y - y0)) / hx / hy;
  double t4 = (((x - x0) * z_at(g, i + 1, j + 1)) * (y - y0)) / hx / hy;
  return ((t1 + t2) + t3) + t4;
}

// Asks the processor to bring the cell's nodes toward its cache, so that
// the waits for memory of several points overlap.
void prefetch_cell(const GridView &g, const GridCell &cell) {
  // The lines that hold the four corners' z (two nodes can straddle a line)
  // and the y of the row; the x of row 0 is read for every point and stays
  // cached.
  const std::size_t k = static_cast<std::size_t>(cell.j) * static_cast<std::size_t>(g.nx) +
                        static_cast<std::size_t>(cell.i);
  const std::size_t below = k + static_cast<std::size_t>(g.nx);
  __builtin_prefetch(&g.ys[cell.j * g.y_step]);
  if (g.z32 != nullptr) {
    __builtin_prefetch(&g.z32[k]);
    __builtin_prefetch(&g.z32[k + 1]);
    __builtin_prefetch(&g.z32[below]);
    __builtin_prefetch(&g.z32[below + 1]);
  } else {
    const std::ptrdiff_t step = g.z_step;
    __builtin_prefetch(&g.zs[static_cast<std::ptrdiff_t>(k) * step]);
    __builtin_prefetch(&g.zs[static_cast<std::ptrdiff_t>(k + 1) * step]);
    __builtin_prefetch(&g.zs[static_cast<std::ptrdiff_t>(below) * step]);
    __builtin_prefetch(&g.zs[static_cast<std::ptrdiff_t>(below + 1) * step]);
  }
}

// Whether the file gave all four corners of the cell: the last of them in
// file order is (i + 1, j + 1).
static bool corners_read(const GridView &g, const GridCell &cell) {
  const std::size_t last = (static_cast<std::size_t>(cell.j) + 1) * static_cast<std::size_t>(g.nx) +
                           static_cast<std::size_t>(cell.i) + 1;
  return last < g.nodes_read;
}

bool lookup_at(const GridView &g, double x, double y, double *z) {
  GridCell cell;
  if (!find_cell(g, x, y, &cell))
    return false;
  *z = interpolate_in_cell(g, cell, x, y);
  return true;
}

void sample_points(const GridView &g, const double *x, const double *y, double *z,
                   std::size_t count) {
  // In batches, the cells of the next batch found and fetched before those
  // of this one are read, so that a batch's waits for memory overlap with
  // the work on the one before.
  const std::size_t batch = 32;
  GridCell cells[2][batch];
  bool inside[2][batch];
  auto find = [&](std::size_t k, unsigned set) {
    for (std::size_t i = 0; i < batch && k + i < count; ++i) {
      inside[set][i] = find_cell_within_nodes(g, x[k + i], y[k + i], &cells[set][i]) &&
                       corners_read(g, cells[set][i]);
      if (inside[set][i])
        prefetch_cell(g, cells[set][i]);
    }
  };
  find(0, 0);
  for (std::size_t k = 0, set = 0; k < count; k += batch, set ^= 1) {
    if (k + batch < count)
      find(k + batch, static_cast<unsigned>(set ^ 1));
    const std::size_t n = std::min(batch, count - k);
    for (std::size_t i = 0; i < n; ++i)
      z[k + i] = inside[set][i] ? interpolate_in_cell(g, cells[set][i], x[k + i], y[k + i])
                                : std::numeric_limits<double>::quiet_NaN();
  }
}

namespace {

const double nan_z = std::numeric_limits<double>::quiet_NaN();

// The z of node (c, r) where the file gave it, else nan.
double read_z(const GridView &g, std::int32_t c, std::int32_t r) {
  const std::size_t k =
      static_cast<std::size_t>(r) * static_cast<std::size_t>(g.nx) + static_cast<std::size_t>(c);
  return k < g.nodes_read ? grid_z(g, k) : nan_z;
}

// Where a point lies along one side of n nodes, in steps from the first
// node: (v - v0) / h, as the bilinear lookup takes it.
struct Side {
  double v0, h;
  std::int32_t n;
};
Side x_side(const GridView &g) { return {grid_x(g, 0), grid_x(g, 1) - grid_x(g, 0), g.nx}; }
Side y_side(const GridView &g) { return {grid_y(g, 0), grid_y(g, 1) - grid_y(g, 0), g.ny}; }

// The nearest node along a side: floor(q + 0.5), a tie the later node;
// out of [0, n) where the point is half a step or more beyond the outer
// nodes.
std::int32_t nearest_index(const Side &s, double v) { return cell_index((v - s.v0) / s.h + 0.5); }

// Whether v lies within half a step beyond the outer nodes of the side.
bool within_half_step(const Side &s, double v) {
  const double q = (v - s.v0) / s.h;
  return q >= -0.5 && q <= s.n - 0.5;
}

// The cell of the cubic kernel along a side: its first node i, from lo to
// hi, and where the point lies in it, t from 0 to 1 (beyond them only at
// the extended edge).
void cubic_cell(const GridView &g, const Side &s, bool along_x, double v, std::int32_t lo,
                std::int32_t hi, std::int32_t *i, double *t) {
  std::int32_t c = cell_index((v - s.v0) / s.h);
  c = std::min(std::max(c, lo), hi);
  const double node = c >= 0 ? (along_x ? grid_x(g, c) : grid_y(g, c)) : s.v0 - s.h;
  *i = c;
  *t = (v - node) / s.h;
}

// Keys' cubic convolution weights, a = -0.5, of the nodes i - 1 to i + 2
// for a point at t in cell i, each in one fixed order.
void keys_weights(double t, double w[4]) {
  w[0] = ((-0.5 * t + 1.0) * t - 0.5) * t;
  w[1] = (1.5 * t - 2.5) * (t * t) + 1.0;
  w[2] = ((-1.5 * t + 2.0) * t + 0.5) * t;
  w[3] = (0.5 * t - 0.5) * (t * t);
}

// z of node (c, r) of the grid extended past its edges by linear
// extrapolation: a column k beyond the edge is (k + 1) z_edge - k z_inner
// along its row, then a row beyond the edge the same along its column, of
// the values so extended.
double extended_z_in_row(const GridView &g, std::int32_t c, std::int32_t r) {
  if (c >= 0 && c < g.nx)
    return read_z(g, c, r);
  const bool before = c < 0;
  const double k = before ? -c : c - (g.nx - 1);
  const double edge = read_z(g, before ? 0 : g.nx - 1, r);
  const double inner = read_z(g, before ? 1 : g.nx - 2, r);
  return (k + 1.0) * edge - k * inner;
}
double extended_z(const GridView &g, std::int32_t c, std::int32_t r) {
  if (r >= 0 && r < g.ny)
    return extended_z_in_row(g, c, r);
  const bool before = r < 0;
  const double k = before ? -r : r - (g.ny - 1);
  const double edge = extended_z_in_row(g, c, before ? 0 : g.ny - 1);
  const double inner = extended_z_in_row(g, c, before ? 1 : g.ny - 2);
  return (k + 1.0) * edge - k * inner;
}

// The cubic kernel's cell of a point: its first column and row, and where
// the point lies in it.
struct CubicCell {
  std::int32_t i, j;
  double tx, ty;
};

CubicCell cubic_cell_of(const GridView &g, bool to_edge, double x, double y) {
  CubicCell c;
  cubic_cell(g, x_side(g), true, x, to_edge ? -1 : 0, to_edge ? g.nx - 1 : g.nx - 2, &c.i, &c.tx);
  cubic_cell(g, y_side(g), false, y, to_edge ? -1 : 0, to_edge ? g.ny - 1 : g.ny - 2, &c.j, &c.ty);
  return c;
}

// Asks the processor for the lines that hold the cell's 4 x 4 nodes, where
// they lie in the grid.
void prefetch_cubic(const GridView &g, const CubicCell &c) {
  if (c.i < 1 || c.i + 2 >= g.nx || c.j < 1 || c.j + 2 >= g.ny)
    return;
  for (std::int32_t r = c.j - 1; r <= c.j + 2; ++r) {
    const std::size_t k = static_cast<std::size_t>(r) * static_cast<std::size_t>(g.nx) +
                          static_cast<std::size_t>(c.i) - 1;
    if (g.z32 != nullptr) {
      __builtin_prefetch(&g.z32[k]);
      __builtin_prefetch(&g.z32[k + 3]);
    } else {
      __builtin_prefetch(&g.zs[static_cast<std::ptrdiff_t>(k) * g.z_step]);
      __builtin_prefetch(&g.zs[static_cast<std::ptrdiff_t>(k + 3) * g.z_step]);
    }
  }
}

// The bicubic value of a point inside the span, in its cell: along x in
// each of the four rows, then along y, terms of zero weight left out so
// that a missing node they would weigh does not count.
double bicubic_in_cell(const GridView &g, const CubicCell &c) {
  const std::int32_t i = c.i, j = c.j;
  double wx[4], wy[4];
  keys_weights(c.tx, wx);
  keys_weights(c.ty, wy);
  // The 4 x 4 nodes, read straight from the grid where they all lie in it
  // and the file gave them, else through the extension.
  double nodes[4][4];
  const bool within = i >= 1 && i + 2 < g.nx && j >= 1 && j + 2 < g.ny &&
                      (static_cast<std::size_t>(j) + 2) * static_cast<std::size_t>(g.nx) +
                              static_cast<std::size_t>(i) + 2 <
                          g.nodes_read;
  const std::size_t first = (static_cast<std::size_t>(j) - 1) * static_cast<std::size_t>(g.nx) +
                            static_cast<std::size_t>(i) - 1;
  if (within && g.z32 == nullptr && g.z_step == 1) {
    // The usual case, a row of doubles: four nodes a row, read straight.
    for (int b = 0; b < 4; ++b) {
      const double *row =
          g.zs + first + static_cast<std::size_t>(b) * static_cast<std::size_t>(g.nx);
      for (int a = 0; a < 4; ++a)
        nodes[b][a] = row[a];
    }
  } else if (within && g.z32 != nullptr) {
    for (int b = 0; b < 4; ++b) {
      const float *row =
          g.z32 + first + static_cast<std::size_t>(b) * static_cast<std::size_t>(g.nx);
      for (int a = 0; a < 4; ++a)
        nodes[b][a] = row[a];
    }
  } else {
    for (int b = 0; b < 4; ++b)
      for (int a = 0; a < 4; ++a)
        nodes[b][a] =
            within ? grid_z(g, first +
                                   static_cast<std::size_t>(b) * static_cast<std::size_t>(g.nx) + a)
                   : extended_z(g, i - 1 + a, j - 1 + b);
  }
  // Where no weight is zero, as off the node lines, the same sums in the
  // same order without a test a term.
  if (wx[0] != 0 && wx[1] != 0 && wx[2] != 0 && wx[3] != 0 && wy[0] != 0 && wy[1] != 0 &&
      wy[2] != 0 && wy[3] != 0) {
    double row[4];
    for (int b = 0; b < 4; ++b)
      row[b] = (((0.0 + wx[0] * nodes[b][0]) + wx[1] * nodes[b][1]) + wx[2] * nodes[b][2]) +
               wx[3] * nodes[b][3];
    return (((0.0 + wy[0] * row[0]) + wy[1] * row[1]) + wy[2] * row[2]) + wy[3] * row[3];
  }
  double z = 0;
  for (int b = 0; b < 4; ++b) {
    if (wy[b] == 0)
      continue;
    double row = 0;
    for (int a = 0; a < 4; ++a)
      if (wx[a] != 0)
        row = row + wx[a] * nodes[b][a];
    z = z + wy[b] * row;
  }
  return z;
}

// The bicubic values of points in batches, each batch's cells found and
// their nodes fetched toward the cache before any is read.
void sample_bicubic(const GridView &g, const SampleRule &rule, const double *x, const double *y,
                    double *z, std::size_t count) {
  const std::size_t batch = 32;
  CubicCell cells[batch];
  bool inside[batch];
  for (std::size_t k = 0; k < count; k += batch) {
    const std::size_t n = std::min(batch, count - k);
    for (std::size_t p = 0; p < n; ++p) {
      inside[p] = inside_span(g, rule, x[k + p], y[k + p]);
      if (inside[p]) {
        cells[p] = cubic_cell_of(g, rule.to_edge, x[k + p], y[k + p]);
        prefetch_cubic(g, cells[p]);
      }
    }
    for (std::size_t p = 0; p < n; ++p)
      z[k + p] = inside[p] ? bicubic_in_cell(g, cells[p]) : rule.fill;
  }
}

// The bilinear lookup out to half a step beyond the outer nodes: the outer
// cells extended, as interpolate_in_cell extends the last cell.
double bilinear_to_edge(const GridView &g, double x, double y) {
  const Side sx = x_side(g), sy = y_side(g);
  GridCell cell{std::min(std::max(cell_index((x - sx.v0) / sx.h), 0), g.nx - 2),
                std::min(std::max(cell_index((y - sy.v0) / sy.h), 0), g.ny - 2), sx.h, sy.h};
  return corners_read(g, cell) ? interpolate_in_cell(g, cell, x, y) : nan_z;
}

// The nearest nodes' z, their places found for a batch of points and their
// z fetched toward the cache before any is read, as sample_points does.
void sample_nearest(const GridView &g, double fill, const double *x, const double *y, double *z,
                    std::size_t count) {
  if (g.xs == nullptr || g.nx < 2 || g.ny < 2) {
    std::fill(z, z + count, fill);
    return;
  }
  const Side sx = x_side(g), sy = y_side(g);
  const std::size_t outside = SIZE_MAX, batch = 32;
  std::size_t at[batch];
  for (std::size_t k = 0; k < count; k += batch) {
    const std::size_t n = std::min(batch, count - k);
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t c = nearest_index(sx, x[k + i]), r = nearest_index(sy, y[k + i]);
      at[i] = c >= 0 && c < g.nx && r >= 0 && r < g.ny
                  ? static_cast<std::size_t>(r) * static_cast<std::size_t>(g.nx) +
                        static_cast<std::size_t>(c)
                  : outside;
      if (at[i] != outside && at[i] < g.nodes_read)
        __builtin_prefetch(g.z32 != nullptr ? static_cast<const void *>(&g.z32[at[i]])
                                            : &g.zs[static_cast<std::ptrdiff_t>(at[i]) * g.z_step]);
    }
    for (std::size_t i = 0; i < n; ++i)
      z[k + i] = at[i] == outside ? fill : at[i] < g.nodes_read ? grid_z(g, at[i]) : nan_z;
  }
}

} // namespace

// Whether the point lies within the rule's region, where it has one.
static bool in_region(const SampleRule &rule, double x, double y) {
  return !rule.has_region ||
         (between(x, rule.region[0], rule.region[1]) && between(y, rule.region[2], rule.region[3]));
}

bool inside_span(const GridView &g, const SampleRule &rule, double x, double y) {
  if (g.xs == nullptr || g.nx < 2 || g.ny < 2 || !in_region(rule, x, y))
    return false;
  if (rule.method == Method::nearest) {
    const std::int32_t c = nearest_index(x_side(g), x), r = nearest_index(y_side(g), y);
    return c >= 0 && c < g.nx && r >= 0 && r < g.ny;
  }
  if (rule.to_edge)
    return within_half_step(x_side(g), x) && within_half_step(y_side(g), y);
  return within_nodes(g, x, y);
}

static void sample_by_rule(const GridView &g, const SampleRule &rule, const double *x,
                           const double *y, double *z, std::size_t count);

void sample_points(const GridView &g, const SampleRule &rule, const double *x, const double *y,
                   double *z, std::size_t count) {
  sample_by_rule(g, rule, x, y, z, count);
  if (rule.has_region)
    for (std::size_t k = 0; k < count; ++k)
      if (!in_region(rule, x[k], y[k]))
        z[k] = rule.fill;
}

static void sample_by_rule(const GridView &g, const SampleRule &rule, const double *x,
                           const double *y, double *z, std::size_t count) {
  if (rule.method == Method::bilinear && !rule.to_edge) {
    sample_points(g, x, y, z, count);
    if (rule.fill == rule.fill)
      for (std::size_t k = 0; k < count; ++k)
        if (z[k] != z[k] && !within_nodes(g, x[k], y[k]))
          z[k] = rule.fill;
    return;
  }
  if (rule.method == Method::nearest)
    return sample_nearest(g, rule.fill, x, y, z, count);
  if (rule.method == Method::bicubic)
    return sample_bicubic(g, rule, x, y, z, count);
  for (std::size_t k = 0; k < count; ++k)
    z[k] = inside_span(g, rule, x[k], y[k]) ? bilinear_to_edge(g, x[k], y[k]) : rule.fill;
}

std::vector<std::string> ready_for_sampling(LoadedGrid *g, const double *nodata,
                                            const std::string &nodata_given) {
  std::vector<std::string> said;
  if (nodata != nullptr && mark_missing(g, g->nodes_read, *nodata) == 0)
    said.push_back(nodata_unmatched(nodata_given));
  if (std::string note = irregularity(grid_view(*g), "nan"); !note.empty())
    said.push_back(note);
  return said;
}

std::string nodata_unmatched(const std::string &value) {
  return "no node has z = " + value + ", the nodata value, as a double or as a float32";
}

GridView nodes_view(const GridNode *nodes, std::int32_t nx, std::int32_t ny,
                    std::size_t nodes_read) {
  if (nodes == nullptr)
    return {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nx, ny, nodes_read, nullptr};
  return {&nodes[0].x, &nodes[0].y, 3,       3 * static_cast<std::ptrdiff_t>(nx),
          &nodes[0].z, 3,           nullptr, nx,
          ny,          nodes_read,  nodes};
}

GridView grid_view(const LoadedGrid &g) {
  if (g.x_axis == nullptr)
    return nodes_view(g.nodes, g.nx, g.ny, g.nodes_read);
  return {g.x_axis, g.y_axis, 1, 1, g.z, 1, g.z32, g.nx, g.ny, g.nodes_read, nullptr};
}

double interpolate_at(const GridView &g, double x, double y) {
  double z;
  return lookup_at(g, x, y, &z) ? z : 0.0;
}

// How far a node may be from where the first steps put it before it counts
// as off the grid: `steps` of a step, plus `rounding` for each column or row
// it lies from the first node and one more, the error that coordinates
// rounded to a unit of `rounding` can make by themselves, but never half a
// step: rounding cannot put a node where another belongs.
struct Slack {
  double steps, rounding_x, rounding_y;
};

// The first of the first `count` nodes in rows r0 to r1 - 1 that is off the
// regular grid of nx columns starting at (x00, y00) with the steps hx and hy
// of the first two columns and rows, by more than the slack; SIZE_MAX where
// there is none. Node k's x and y are numbers[k * stride] and the one after
// it.
static std::size_t first_off_grid(const double *numbers, std::size_t stride, std::int32_t nx,
                                  std::size_t count, std::int32_t r0, std::int32_t r1,
                                  Slack slack) {
  const double x00 = numbers[0], y00 = numbers[1];
  const double hx = numbers[stride] - x00, hy = numbers[stride * nx + 1] - y00;
  const double tx = std::fabs(hx) * slack.steps, ty = std::fabs(hy) * slack.steps;
  for (std::int32_t r = r0; r < r1; ++r) {
    double want_y = y00 + r * hy,
           off_y = ty + std::min((r + 1) * slack.rounding_y, std::fabs(hy) / 2);
    std::size_t k = static_cast<std::size_t>(r) * static_cast<std::size_t>(nx);
    for (std::int32_t c = 0; c < nx && k < count; ++c, ++k) {
      const double *node = numbers + k * stride;
      if (!(std::fabs(node[0] - (x00 + c * hx)) <=
                tx + std::min((c + 1) * slack.rounding_x, std::fabs(hx) / 2) &&
            std::fabs(node[1] - want_y) <= off_y))
        return k;
    }
  }
  return SIZE_MAX;
}

// Whether the first `count` nodes, laid out as above, make a grid of nx
// columns with steps that are neither zero nor NaN, regular within a quarter
// of a step: loose enough for coordinates written with few digits, which
// drift from the first step, and still far from what a wrong reading gives.
static bool regular(const double *numbers, std::size_t stride, std::int32_t nx, std::size_t count) {
  if (nx < 2 || count <= static_cast<std::size_t>(nx))
    return false;
  double hx = numbers[stride] - numbers[0], hy = numbers[stride * nx + 1] - numbers[1];
  if (!(hx != 0 && hy != 0))
    return false;
  std::int32_t rows = static_cast<std::int32_t>((count + static_cast<std::size_t>(nx) - 1) / nx);
  return first_off_grid(numbers, stride, nx, count, 0, rows, {0.25, 0, 0}) == SIZE_MAX;
}

// What a grid that is not regular as read most likely is instead: one whose
// header gives its two numbers the wrong way round, or a surface-pair file,
// whose records hold 4 numbers where 3 are read.
static std::string likely_mistake(const GridView &g) {
  if (g.nodes == nullptr)
    return ""; // on axes: read as a raster is, never from records
  const double *numbers = &g.nodes[0].x;
  if (g.nx != g.ny && regular(numbers, 3, g.ny, g.nodes_read))
    return "; it is regular as a grid of " + std::to_string(g.ny) + " x " + std::to_string(g.nx) +
           " nodes: the header may give n_x and n_y the wrong way round";
  if (regular(numbers, 4, g.nx, g.nodes_read * 3 / 4))
    return "; read 4 numbers a node, its numbers make a regular grid: it may be a surface-pair "
           "file, which holds 4 numbers a node where 3 are read";
  return "";
}

// v in the shortest form that reads back to the same double.
static std::string shortest(double v) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
}

// The digits after the point in v's shortest form: those it was most likely
// written with.
static int decimals(double v) {
  std::string t = shortest(v);
  std::size_t e = t.find('e'), point = t.find('.');
  int exponent = e == std::string::npos ? 0 : std::atoi(t.c_str() + e + 1);
  std::size_t end = e == std::string::npos ? t.size() : e;
  int after = point == std::string::npos || point > end ? 0 : static_cast<int>(end - point - 1);
  return std::max(0, after - exponent);
}

// The x of node k and its y, held whole or on the axes.
static double node_x(const GridView &g, std::size_t k) {
  return g.nodes != nullptr
             ? g.nodes[k].x
             : grid_x(g, static_cast<std::ptrdiff_t>(k % static_cast<std::size_t>(g.nx)));
}
static double node_y(const GridView &g, std::size_t k) {
  return g.nodes != nullptr
             ? g.nodes[k].y
             : grid_y(g, static_cast<std::ptrdiff_t>(k / static_cast<std::size_t>(g.nx)));
}

// first_off_grid for a grid on axes, whose rows_read rows (the last one
// perhaps in part) were read: a column off puts its node in row 0 off, the
// first in file order; else a row off puts its first node off.
static std::size_t first_axis_off(const GridView &g, std::int32_t rows_read, Slack slack) {
  const double x00 = grid_x(g, 0), y00 = grid_y(g, 0);
  const double hx = grid_x(g, 1) - x00, hy = grid_y(g, 1) - y00;
  const double tx = std::fabs(hx) * slack.steps, ty = std::fabs(hy) * slack.steps;
  const std::int32_t columns = static_cast<std::int32_t>(
      std::min<std::size_t>(g.nodes_read, static_cast<std::size_t>(g.nx)));
  for (std::int32_t c = 0; c < columns; ++c)
    if (!(std::fabs(grid_x(g, c) - (x00 + c * hx)) <=
          tx + std::min((c + 1) * slack.rounding_x, std::fabs(hx) / 2)))
      return static_cast<std::size_t>(c);
  for (std::int32_t r = 0; r < rows_read; ++r)
    if (!(std::fabs(grid_y(g, r) - (y00 + r * hy)) <=
          ty + std::min((r + 1) * slack.rounding_y, std::fabs(hy) / 2)))
      return static_cast<std::size_t>(r) * static_cast<std::size_t>(g.nx);
  return SIZE_MAX;
}

// The first node off the grid among the nodes read, with the rows split
// among a few threads for a large grid: the pass is bound by memory, which
// several cores read faster than one. Each finds the first node off the
// grid in its rows; the first of those is the one.
static std::size_t first_node_off(const GridView &g, Slack slack) {
  const std::int32_t rows_read =
      static_cast<std::int32_t>((g.nodes_read + static_cast<std::size_t>(g.nx) - 1) / g.nx);
  if (g.nodes == nullptr)
    return first_axis_off(g, rows_read, slack);
  const unsigned parts = parts_for(g.nodes_read);
  std::vector<std::size_t> first_off(parts, SIZE_MAX);
  auto check_rows = [&](unsigned part) {
    std::int32_t r0 = static_cast<std::int32_t>(std::int64_t{rows_read} * part / parts);
    std::int32_t r1 = static_cast<std::int32_t>(std::int64_t{rows_read} * (part + 1) / parts);
    first_off[part] = first_off_grid(&g.nodes[0].x, 3, g.nx, g.nodes_read, r0, r1, slack);
  };
  run_parts(parts, check_rows);
  return *std::min_element(first_off.begin(), first_off.end());
}

std::string irregularity(const GridView &g, const char *answer) {
  if (g.xs == nullptr)
    return "";
  const std::int32_t nx = g.nx, ny = g.ny;
  if (nx < 2 || ny < 2)
    return formatted("a grid of %d x %d nodes has no cell: the lookup gives %s everywhere", nx, ny,
                     answer);
  double x00 = grid_x(g, 0), y00 = grid_y(g, 0);
  double hx = grid_x(g, 1) - x00, hy = grid_y(g, 1) - y00;
  if (g.nodes_read > static_cast<std::size_t>(nx) && !(hx != 0 && hy != 0))
    return formatted("the step along %s is %g: the lookup assumes a regular grid and gives %s "
                     "everywhere%s",
                     hx != 0 && hx == hx ? "y" : "x", hx != 0 && hx == hx ? hy : hx, answer,
                     likely_mistake(g).c_str());
  std::size_t k = first_node_off(g, {0.01, 0, 0});
  if (k == SIZE_MAX)
    return "";
  std::int32_t c = static_cast<std::int32_t>(k % static_cast<std::size_t>(nx));
  std::int32_t r = static_cast<std::int32_t>(k / static_cast<std::size_t>(nx));
  const double want_x = x00 + c * hx, want_y = y00 + r * hy;
  const double kx = node_x(g, k), ky = node_y(g, k);
  const double off_x = std::fabs(kx - want_x) / std::fabs(hx);
  const double off_y = std::fabs(ky - want_y) / std::fabs(hy);
  std::string off =
      formatted("%.3g of a step in %s", std::max(off_x, off_y), off_x >= off_y ? "x" : "y");
  // Whether rounding alone explains every node: the coordinates written with
  // as many decimals as the first nodes and this one show.
  std::string rounded;
  int dx = std::max({decimals(x00), decimals(grid_x(g, 1)), decimals(kx)});
  int dy = std::max({decimals(y00), decimals(grid_y(g, 1)), decimals(ky)});
  if (dx < 300 && dy < 300 &&
      first_node_off(g, {0, std::pow(10.0, -dx), std::pow(10.0, -dy)}) == SIZE_MAX)
    rounded = "; every node is within the rounding of coordinates written with " +
              std::to_string(std::max(dx, dy)) +
              " decimals: the coordinates are rounded in the file";
  return formatted("node (%d, %d) at x = %s, y = %s is off the regular grid the lookup assumes, "
                   "which puts it at x = %s, y = %s, by %s (steps %s and %s from the first two "
                   "columns and rows)%s%s",
                   c, r, shortest(kx).c_str(), shortest(ky).c_str(), shortest(want_x).c_str(),
                   shortest(want_y).c_str(), off.c_str(), shortest(hx).c_str(),
                   shortest(hy).c_str(), rounded.c_str(),
                   rounded.empty() ? likely_mistake(g).c_str() : "");
}

// The x of the last column and the y of the last row, as within_nodes
// takes them: where the file ended before a side's last node, where the
// steps of the first two columns and rows put it.
static void last_node_place(const GridView &g, double *x, double *y) {
  const std::size_t last_row = static_cast<std::size_t>(g.ny - 1) * static_cast<std::size_t>(g.nx);
  const double x0 = grid_x(g, 0), y0 = grid_y(g, 0);
  *x = g.nodes_read >= static_cast<std::size_t>(g.nx) ? grid_x(g, g.nx - 1)
                                                      : x0 + (g.nx - 1) * (grid_x(g, 1) - x0);
  *y = g.nodes_read > last_row ? grid_y(g, g.ny - 1) : y0 + (g.ny - 1) * (grid_y(g, 1) - y0);
}

std::string all_points_outside(const GridView &g, double x_lo, double x_hi, double y_lo,
                               double y_hi) {
  const double x0 = grid_x(g, 0), y0 = grid_y(g, 0);
  double x1, y1;
  last_node_place(g, &x1, &y1);
  const double gx0 = std::min(x0, x1), gx1 = std::max(x0, x1);
  const double gy0 = std::min(y0, y1), gy1 = std::max(y0, y1);
  const bool swapped = y_lo <= gx1 && gx0 <= y_hi && x_lo <= gy1 && gy0 <= x_hi;
  return formatted("no point lay inside the grid's nodes, x from %s to %s and y from %s to %s; the "
                   "points' x runs from %s to %s and y from %s to %s%s",
                   shortest(x0).c_str(), shortest(x1).c_str(), shortest(y0).c_str(),
                   shortest(y1).c_str(), shortest(x_lo).c_str(), shortest(x_hi).c_str(),
                   shortest(y_lo).c_str(), shortest(y_hi).c_str(),
                   swapped ? ": x and y may be swapped" : "");
}

std::string point_outside(const GridView &g, double x, double y) {
  if (g.xs == nullptr || g.nx < 2 || g.ny < 2 || within_nodes(g, x, y))
    return "";
  double z, x1, y1;
  last_node_place(g, &x1, &y1);
  return formatted(
      "the point (%s, %s) lies outside the grid's nodes, x from %s to %s and y from %s to %s: "
      "the lookup %s there",
      shortest(x).c_str(), shortest(y).c_str(), shortest(grid_x(g, 0)).c_str(),
      shortest(x1).c_str(), shortest(grid_y(g, 0)).c_str(), shortest(y1).c_str(),
      lookup_at(g, x, y, &z) ? "extrapolates from the last cell" : "gives 0");
}
