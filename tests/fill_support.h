// fill_support: filling grids from a text, for the tests of the records and
// of the compressed sources: the same text read through any buffers and
// pieces, from a file or a pipe, and compared bit for bit.
#pragma once

#include "records.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// However the text is cut into buffers and pieces, the readers must store
// exactly what fscanf stores reading one record after another: the same
// nodes, bit for bit, and the same count.
struct Filled {
  std::size_t grid_stored = 0, pair_stored = 0;
  std::vector<GridNode> grid;
  std::vector<SurfaceNode> a, b;
  ReadStop grid_result{}; // all zero where the header was not read
};

// An unnamed file holding text, read from its start; or, through_pipe, the
// reading end of a pipe that holds the text and then ends.
int text_fd(const std::string &text, bool through_pipe = false);

// Reads a grid file's bytes as a grid file and as a surface-pair file of
// count nodes, compressed data known by its first bytes. *damage, if given,
// gets what the grid's reading found wrong with the data.
Filled fill_file(const std::string &file, std::size_t count, const ReadOptions &o,
                 bool through_pipe = false, std::string *damage = nullptr, bool commas = false);

bool same(const Filled &x, const Filled &y);

// Runs f with the calling thread on one of its cores alone, as a reader on
// one core runs (the threads it starts inherit that), and its cores as they
// were after.
void on_one_core(const std::function<void()> &f);

// Options that split every buffer, however small.
ReadOptions options(std::size_t buffer_size, unsigned threads);
// The same on two threads, a regular file read in two parts (as an XYZ
// file is, where count_is_most).
ReadOptions in_two_parts(std::size_t buffer_size, bool count_is_most = false);
