// records: filling a grid's nodes from the text behind a file's header, in
// one pass or split across threads with the same result.
#pragma once

#include "gridfile.h"

#include <cstddef>

// How many pieces a text of this size is worth splitting into: 1 below a few
// megabytes, else up to the number of cores.
unsigned pieces_for(std::size_t text_size);

// Store records ("%lf%lf%lf", "%f%f%f%f") from [p, end) into nodes 0 to
// count - 1, stopping at the first record that cannot be read whole, exactly
// as reading one record after another does, whatever the number of pieces.
// Nodes no record fills are left as they were (zero, from the allocator).
// Return the number of records stored.
std::size_t fill_grid(const char *p, const char *end, GridNode *nodes, std::size_t count,
                      unsigned pieces);
std::size_t fill_surface_pair(const char *p, const char *end, SurfaceNode *a, SurfaceNode *b,
                              std::size_t count, unsigned pieces);

// The same from a stream that cannot be mapped, read with fscanf itself.
std::size_t stream_grid(FILE *f, GridNode *nodes, std::size_t count);
std::size_t stream_surface_pair(FILE *f, SurfaceNode *a, SurfaceNode *b, std::size_t count);
