// points: a point gridsample answers, and its line "x y z".
#pragma once

#include "lookup.h"
#include "numscan.h"
#include "shortest.h"

#include <cstddef>

// Where it is and, when it lies within the grid's nodes, its cell and then z
// there. The digits of x and y are kept where they were read as their
// shortest form.
struct Point {
  double x, y;
  ShortDecimal x_digits, y_digits;
  bool inside;
  GridCell cell;
  double z;
};

// The grid the points are looked up on.
extern GridView sampled;

// Finds the point's cell. Beyond the last node the lookup would extrapolate
// from the last cell; gridsample answers nan there, as it does before the
// first node.
void locate(Point *p);
// z, for a point located inside.
void look_up(Point *p);

// The longest line put_line writes.
inline constexpr std::size_t longest_line = 3 * shortest_room + 3;
// Writes "x y z\n" at out, z being nan for a point outside; returns the end.
char *put_line(char *out, const Point &p);
