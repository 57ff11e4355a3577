// records: filling a grid's nodes from a data file's text, in one piece or
// split across threads with the same result.
#pragma once

#include "gridfile.h"
#include "numscan.h"
#include "split.h"
#include "textbuffer.h"
#include "words.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The header, as "%d%d" reads it, with values beyond an int kept apart so
// that they can be refused.
bool read_header(TextBuffer *t, std::int64_t *columns, std::int64_t *rows);

// Store records ("%lf%lf%lf", "%f%f%f%f") from the text into nodes 0 to
// count - 1, stopping at the first record that cannot be read whole, exactly
// as reading one record after another with fscanf does, however the text is
// cut into buffers and pieces. Nodes no record fills stay as they were (zero,
// from the allocator). Reading stops once count records are stored.
ReadStop fill_grid(TextBuffer *t, GridNode *nodes, std::size_t count, const ReadOptions &o);
// The same for numbers that are z alone, node after node, into z.
ReadStop fill_heights(TextBuffer *t, double *z, std::size_t count, const ReadOptions &o);
// The same for a grid whose nodes may lie on axes (see LoadedGrid): while
// they do, z[k] gets node k's z, x_axis[c] the x of every node of column c
// of nx and y_axis[r] the y of every node of row r, each the bits of the
// first node's number. A node found off them, where its x is not its
// column's or its y not its row's, bit for bit, widens the grid: *nodes is
// then allocated (count nodes, zero but for the nodes read, each as the
// axes and z held it) and the reading goes on into it, z and the axes no
// longer in use. Where memory cannot hold it, *nodes stays null and
// *widening_failed is set, the reading stopped there. An axis of a row or
// column no node was read in is left as it was. The nodes are zeroed
// memory from calloc, or from allocate where it is given.
struct GridOnAxes {
  std::int64_t nx = 1;
  double *x_axis = nullptr, *y_axis = nullptr, *z = nullptr;
  GridNode *nodes = nullptr;
  bool widening_failed = false;
  GridNode *(*allocate)(std::size_t count, void *context) = nullptr;
  void *context = nullptr;
};
ReadStop fill_grid_on_axes(TextBuffer *t, GridOnAxes *g, std::size_t count, const ReadOptions &o);
ReadStop fill_surface_pair(TextBuffer *t, SurfaceNode *a, SurfaceNode *b, std::size_t count,
                           const ReadOptions &o);
