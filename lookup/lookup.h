// lookup: the bilinear lookup over a grid: gridprobe's, at its fixed point,
// and gridsample's and the Python module's, at any points, in batches.
#pragma once

#include "gridfile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A grid as the lookup reads it: nx * ny nodes in row order, of which the
// first nodes_read were filled from the file. The nodes are held whole (x,
// y and z of each: nodes), or as z and two axes where every node lies on
// them; z is a double, or a float32 that holds it exactly. The lookup reads
// only the x of row 0's nodes, the y of column 0's and z, which grid_x,
// grid_y and grid_z give either way.
struct GridView {
  const double *xs, *ys;         // x of column c at xs[c * x_step], y of row r at ys[r * y_step]
  std::ptrdiff_t x_step, y_step; // 3 and 3 * nx for whole nodes, 1 for axes
  const double *zs;              // z of node k at zs[k * z_step]
  std::ptrdiff_t z_step;
  const float *z32; // or at z32[k], where not null
  std::int32_t nx, ny;
  std::size_t nodes_read;
  const GridNode *nodes; // the whole nodes, where the grid holds them so
};

inline double grid_x(const GridView &g, std::ptrdiff_t column) { return g.xs[column * g.x_step]; }
inline double grid_y(const GridView &g, std::ptrdiff_t row) { return g.ys[row * g.y_step]; }
inline double grid_z(const GridView &g, std::size_t k) {
  return g.z32 != nullptr ? g.z32[k] : g.zs[static_cast<std::ptrdiff_t>(k) * g.z_step];
}

// The view of nodes held whole, or of no grid where nodes is null.
GridView nodes_view(const GridNode *nodes, std::int32_t nx, std::int32_t ny,
                    std::size_t nodes_read);
// The lookup's view of a loaded grid, whichever way it holds its nodes.
GridView grid_view(const LoadedGrid &g);

// z at (x, y), blended bilinearly from the four corners of the cell that
// holds the point: gridprobe's lookup. The grid is taken as regular, with
// the steps of its first two columns and rows; points outside the accepted
// span give +0.0, as does a grid with fewer than two nodes in either
// direction.
double interpolate_at(const GridView &g, double x, double y);

// The same lookup on any grid, telling apart the points it gives +0.0 for
// because they lie outside the accepted span (or the grid has no cell):
// false for those, else true with *z as interpolate_at gives it.
bool lookup_at(const GridView &g, double x, double y, double *z);

// Whether (x, y) lies in the rectangle of the grid's first and last nodes:
// x between those of the first and last node of row 0, y between those of
// the first nodes of the first and last rows, bounds included, whichever
// way the steps run. A side whose last node the file did not fill is where
// the first step, taken n - 1 times, puts it.
bool within_nodes(const GridView &g, double x, double y);

// z at each of the points (x[k], y[k]), k < count, as gridsample and the
// Python module give it: lookup_at's z for the points within_nodes
// whose cell's four corners the file gave, nan for the others (outside, or
// where a node is missing, as a nodata node, made NaN, is). The cells of a few points are found and
// fetched toward the cache before any of them is read, so that their waits for memory overlap.
void sample_points(const GridView &g, const double *x, const double *y, double *z,
                   std::size_t count);

// How points are sampled beside the bilinear lookup above, gridsample's and
// the module's:
// - nearest: the z of the node nearest the point, a point half way between
//   two taking the later in the grid's order (the larger column or row),
//   out to half a step beyond the outer nodes (a raster's pixels' edge);
// - bicubic: Keys' cubic convolution (a = -0.5, GDAL's cubic and GMT's -nc)
//   over the 4 x 4 nodes around the point, separable, along x first; a row
//   or column one past the edge is the linear extrapolation of the two
//   inside it (2 z0 - z1), a corner's from its row's extrapolated pair, so
//   that a plane stays exact; nan where a node of non-zero weight is
//   missing.
// to_edge takes bilinear and bicubic out to half a step beyond the outer
// nodes as well, the outer cells extended as the edge rule says. A point
// outside gets fill (nan unless set); one beside a missing node nan.
enum class Method { bilinear, nearest, bicubic };
// Where has_region is set, points outside the region (x from region[0] to
// region[1], y from region[2] to region[3], bounds included) are outside
// too.
struct SampleRule {
  Method method = Method::bilinear;
  bool to_edge = false;
  double fill = __builtin_nan("");
  bool has_region = false;
  double region[4] = {0, 0, 0, 0};
};
// Whether (x, y) is inside the span the rule answers in.
bool inside_span(const GridView &g, const SampleRule &rule, double x, double y);
// sample_points by the rule: the bilinear lookup, bit for bit, where the
// rule is the default.
void sample_points(const GridView &g, const SampleRule &rule, const double *x, const double *y,
                   double *z, std::size_t count);

// What is said where mark_missing found no node of `value`, as the caller
// was given it.
std::string nodata_unmatched(const std::string &value);

// What is to be said when a grid is not the regular grid the lookup
// assumes, or empty: fewer than 2 x 2 nodes, a step that is zero or not a
// number, or a node read from the file whose x or y is off x(0, 0) + c * hx,
// y(0, 0) + r * hy by more than a hundredth of a step, said as how far off,
// and whether rounded coordinates explain it. `answer` is what the caller
// gives where the lookup finds no cell ("0", "nan"). One pass over the
// nodes read, two where a node is off.
std::string irregularity(const GridView &g, const char *answer);

// A loaded grid made ready to be sampled, as gridsample and the Python
// module sample it: where nodata is given, the nodes whose z is it (or the
// same float32) missing; and what there is to say of the grid, a line
// each: that no node matched the nodata value (as the caller was given it,
// nodata_given), and its irregularity, the lookup giving nan where it finds
// no cell.
std::vector<std::string> ready_for_sampling(LoadedGrid *g, const double *nodata,
                                            const std::string &nodata_given);

// Where every point of a run lay outside the rectangle of the grid's first
// and last nodes, what to say of it: the grid's span and the points' (x from
// x_lo to x_hi, y from y_lo to y_hi), and that x and y may be swapped where
// swapping them would bring the points over the grid.
std::string all_points_outside(const GridView &g, double x_lo, double x_hi, double y_lo,
                               double y_hi);

// Where (x, y) lies outside the rectangle of the grid's first and last
// nodes, what to say of it: the grid's span and what the lookup gives
// there; else empty.
std::string point_outside(const GridView &g, double x, double y);
