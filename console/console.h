// console: the programs' face. The file dialogue, the lines on standard
// error and the output with its status, and the grid a program holds: what
// gridprobe, surfview and gridsample share above the reading.
#pragma once

#include "gridfile.h"

#include <cstddef>
#include <cstdio>
#include <string>

// The grid a program has loaded, which it holds and passes to what reads
// it, and the name it was loaded as.
struct HeldGrid {
  LoadedGrid loaded;     // nodes, or the surfaces a and b of a surface pair
  std::string name;      // as the file was tried
  unsigned warnings = 0; // lines warn has said about it
};

// Asks on the console for the data file (a word starting with 0 picks
// default_name), opens it and says whether it opened. Returns the open
// stream, or null; *tried receives the name that was tried. Standard input
// is left just behind the typed word. A word longer than the longest path
// the system takes is refused after reading that many characters.
FILE *open_data_file(const char *default_name, std::string *tried);

// Says on standard error that the program takes no arguments of its own, so
// argv[1] to argv[argc - 1] are ignored, and how the data file is chosen.
void warn_if_arguments(int argc, char **argv, const char *default_name);

// Run the dialogue and load a single-surface file ("data.txt" by default)
// or a surface-pair file ("test.txt") into *held. Return 1 once a file is
// accepted, however many records it held (nodes no record filled are zero,
// and a line on standard error says how many were read and what stopped the
// reading), and -1 when it did not open or was refused, *held then holding
// no grid.
int load_grid(HeldGrid *held);
int load_surface_pair(HeldGrid *held);

// For the load benchmark, which times the programs' own load of a file
// given by name: load_grid with no dialogue, every refusal, that it did not
// open included, to standard error as "program: path: why".
int load_grid_named(HeldGrid *held, const char *path);
// The same for a headerless file of "x y z" records (GridLayout::headerless_xyz).
int load_xyz_named(HeldGrid *held, const char *path);

// What the loads above do with what they loaded, for a caller that loaded
// a grid itself: where loaded, *held takes the grid over (and releases what
// it held before) and what the load said goes to standard error as warn
// says it; where refused, the reasons go there as "program: name: why".
// Returns 1 or -1 as load_grid does.
int hold_loaded_grid(HeldGrid *held, LoadedGrid *g, const std::string &name, bool loaded);

// Releases the grid held and empties *held.
void release_grid(HeldGrid *held);

// The name the program was run by, which its lines on standard error begin
// with. Each program notes argv[0] first thing; where the system keeps the
// name itself, that is used.
void note_program_name(const char *argv0);
const char *program_name();
// A line on standard error: "program: name: what", or "program: what" where
// name is null.
void say_line(const char *name, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A line on standard error about the held file: "program: file: what".
void warn(HeldGrid *held, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Writes text to standard output from one thread at a time, noting why the
// first write that fails does.
void put_output(const char *text, std::size_t length);
// Hands what standard output holds on now, noting why it failed where it
// does.
void flush_output();

// The exit status that tells whether standard output got everything written
// to it: 0, or 1 after saying on standard error that a write failed, and why.
int output_status();
