// points: a point gridsample answers, and its line "x y z".
#pragma once

#include "lookup.h"
#include "numscan.h"
#include "shortest.h"

#include <cstddef>

// Where it is, and z there once looked up (sample_points: nan outside the
// nodes, where the lookup would extrapolate beyond the last node).
struct Point {
  double x, y, z;
};

// z as gridsample writes it: with `digits` significant digits (%.Ng), or
// where that is 0 in the shortest form that reads back to the same double;
// nan as "nan". At most shortest_room characters.
char *put_z(char *out, double z, int digits);

// The longest line put_line writes with `columns` z.
inline constexpr std::size_t longest_line(std::size_t columns) {
  return (2 + columns) * (shortest_room + 1) + 1;
}
// Writes "x y z\n" at out, with the z of each of `columns` grids, as
// put_z writes them; returns the end.
char *put_line(char *out, const Point &p, const double *z, std::size_t columns, int digits);
