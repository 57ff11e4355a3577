// The bilinear lookup over gridprobe's grid.
#pragma once

// z at (x, y), blended bilinearly from the four corners of the cell that holds
// the point. The grid is taken as regular, with the steps of its first two
// columns and rows; points outside the accepted span give +0.0, as does a grid
// with fewer than two nodes in either direction.
double interpolate_at(double x, double y);
