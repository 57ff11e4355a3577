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
ReadStop fill_surface_pair(TextBuffer *t, SurfaceNode *a, SurfaceNode *b, std::size_t count,
                           const ReadOptions &o);
