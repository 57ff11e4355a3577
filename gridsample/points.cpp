#include "points.h"

#include <cstdio>
#include <cstring>

char *put_z(char *out, double z, int digits) {
  if (digits == 0 || z != z)
    return put_shortest(out, z);
  return out + std::snprintf(out, shortest_room, "%.*g", digits, z);
}

char *put_line(char *out, const Point &point, int digits) {
  out = put_shortest(out, point.x);
  *out++ = ' ';
  out = put_shortest(out, point.y);
  *out++ = ' ';
  out = put_z(out, point.z, digits);
  *out++ = '\n';
  return out;
}
