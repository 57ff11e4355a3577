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

// The longest line put_line writes.
inline constexpr std::size_t longest_line = 3 * shortest_room + 3;
// Writes "x y z\n" at out, z as put_z writes it; returns the end.
char *put_line(char *out, const Point &p, int digits);
