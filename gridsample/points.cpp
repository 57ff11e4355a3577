#include "points.h"

#include <cstring>

char *put_line(char *out, const Point &point) {
  out = put_shortest(out, point.x);
  *out++ = ' ';
  out = put_shortest(out, point.y);
  *out++ = ' ';
  out = put_shortest(out, point.z);
  *out++ = '\n';
  return out;
}
