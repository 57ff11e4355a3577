// blocks: the lines of points at hand answered, in pieces on several cores
// where there are many, with the lines written in the order of the input,
// exactly as answering one line after another writes them.
#pragma once

#include "lines.h"
#include "lookup.h"
#include "rasters.h"
#include "records.h"

#include <cstdint>
#include <string>
#include <vector>

// One z column of the output: the grid looked up by the rule, the points
// first taken into the grid's coordinate system where points is given.
struct Sampler {
  GridView grid;
  SampleRule rule;
  PointsTransform *points = nullptr;
};

// The answering of the points of one run: its samplers, threads, pieces
// and outputs.
struct Blocks;

// Sets up for points looked up by each of the samplers, a z column each in
// their order, z written with `digits` (put_z), on up to `threads`
// threads; stop_blocks writes what is left, ends them and releases what
// they used.
Blocks *start_blocks(const std::vector<Sampler> &samplers, int digits, unsigned threads);
void stop_blocks(Blocks *b);

// Where a block stopped at a line that is no point: its number, counting
// from 1, and what is wrong with it.
struct BlockStop {
  bool stopped = false;
  std::uint64_t line = 0;
  std::string why;
};

// Answers the whole lines at hand in t, from t's position (the last line
// too, where the text has ended), read as `columns` says, and moves t past
// them; a text at hand of many lines is answered in pieces on all the
// threads while what follows is read. The lines written go to standard
// output after those before them, while the next block is read, or by
// write_answered, which must come before anything else is written there.
// At a line that is no point, the lines before it are answered and *stop
// says why. False, with nothing done, where no whole line is at hand.
bool answer_lines(Blocks *b, TextBuffer *t, const Columns &columns, BlockStop *stop);
void write_answered(Blocks *b);

// The points answered so far, in a sampler's grid's coordinate system: how
// many, whether any lay within the span the rule answers in, and the span
// of their x and y.
struct PointsSeen {
  std::uint64_t count = 0;
  bool any_inside = false;
  double x_lo, x_hi, y_lo, y_hi;
};
// Those of sampler i.
const PointsSeen &points_seen(const Blocks *b, std::size_t i);
