// The bilinear lookup over gridprobe's grid.
#pragma once

// z at (x, y), blended bilinearly from the four corners of the cell that holds
// the point. The grid is taken as regular, with the steps of its first two
// columns and rows; points outside the accepted span give +0.0, as does a grid
// with fewer than two nodes in either direction.
double interpolate_at(double x, double y);

// The same lookup, telling apart the points it gives +0.0 for because they
// lie outside the accepted span (or the grid has no cell): false for those,
// else true with *z as interpolate_at gives it.
bool lookup_at(double x, double y, double *z);

// Asks the processor to bring the nodes that lookup_at reads for (x, y)
// toward its cache, so that lookups of many scattered points overlap their
// waits for memory. It changes no result.
void prefetch_cell(double x, double y);

// Says on standard error when the loaded grid is not the regular grid the
// lookup assumes: fewer than 2 x 2 nodes, a step that is zero or not a
// number, or a node read from the file whose x or y is off x(0, 0) + c * hx,
// y(0, 0) + r * hy by more than a hundredth of a step. One pass over the
// nodes read.
void warn_if_not_regular();
