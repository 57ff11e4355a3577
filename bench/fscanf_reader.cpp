/*
 * Each reader takes the node count from the header, then appends one node per complete record to
 * the caller's vectors, which are not cleared first.
 */
#include "fscanf_reader.h"

static long long node_count(int nx, int ny) {
  // Widened before multiplying: 50000 x 50000 is 2500000000, past a 32-bit int.
  return nx >= 1 && ny >= 1 ? static_cast<long long>(nx) * ny : 0;
}

bool scanf_read_grid(FILE *f, ScanfGrid *g) {
  if (std::fscanf(f, "%d%d", &g->nx, &g->ny) != 2)
    return false;
  long long count = node_count(g->nx, g->ny);
  double x, y, z;
  for (long long k = 0; k < count && std::fscanf(f, "%lf%lf%lf", &x, &y, &z) == 3; ++k)
    g->nodes.emplace_back(x, y, z);
  return true;
}

bool scanf_read_pair(FILE *f, ScanfPair *g) {
  if (std::fscanf(f, "%d%d", &g->nx, &g->ny) != 2)
    return false;
  long long count = node_count(g->nx, g->ny);
  float x, y, za, zb;
  for (long long k = 0; k < count && std::fscanf(f, "%f%f%f%f", &x, &y, &za, &zb) == 4; ++k) {
    // One record feeds both surfaces, so a and b stay index-aligned.
    g->a.emplace_back(x, y, za);
    g->b.emplace_back(x, y, zb);
  }
  return true;
}
