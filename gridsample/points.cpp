/*
 * Writes a point and its z values as a line of text, each call starting where the last ended.
 */
#include "points.h"

#include <cstdio>
#include <cstring>

char *put_z(char *out, double z, int digits) {
  // z != z holds only for NaN, kept from printf, which may write it as -nan.
  if (digits == 0 || z != z)
    return put_shortest(out, z);
  return out + std::snprintf(out, shortest_room, "%.*g", digits, z);
}

char *put_line(char *out, const Point &point, const double *z, std::size_t columns, int digits) {
  out = put_shortest(out, point.x);
  *out++ = ' ';
  out = put_shortest(out, point.y);
  for (std::size_t c = 0; c < columns; ++c) {
    *out++ = ' ';
    out = put_z(out, z[c], digits);
  }
  *out++ = '\n';
  return out;
}
