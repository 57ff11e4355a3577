// The plain C-library reader: fscanf with "%d%d" for the header and "%lf" or
// "%f" for every number. It is the benchmark's baseline and the tests'
// reference for what the readers must store.
#pragma once

#include "gridfile.h"

#include <cstdio>
#include <vector>

struct ScanfGrid {
  int nx = 0, ny = 0;
  std::vector<GridNode> nodes; // the complete records read, in file order
};

struct ScanfPair {
  int nx = 0, ny = 0;
  std::vector<SurfaceNode> a, b;
};

// Read the header, then records until n_x * n_y are read or one cannot be
// read whole. Return false when the header is not two numbers; a header below
// 1 x 1 reads no records.
bool scanf_read_grid(FILE *f, ScanfGrid *g);
bool scanf_read_pair(FILE *f, ScanfPair *g);
