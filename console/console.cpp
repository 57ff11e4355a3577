/*
 * Turns the result of a grid load into a HeldGrid and lines on standard error, and keeps track of
 * failed writes to standard output. The loads end in hold_loaded_grid, which on success replaces
 * the grid held and on refusal only prints the reasons. The output functions share write_error,
 * which keeps the first failure until output_status reports it.
 */
#include "console.h"

#include "platform.h"
#include "words.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

int hold_loaded_grid(HeldGrid *held, LoadedGrid *g, const std::string &name, bool loaded) {
  if (!loaded) {
    for (const std::string &line : g->said)
      say_line(name.c_str(), "%s", line.c_str());
    return -1;
  }
  release_grid(held);
  // The copy carries over what *g owns, so the old grid is freed before it and *g is emptied after
  // it, leaving one owner.
  held->loaded = *g;
  held->name = name;
  *g = LoadedGrid{};
  // Said only now because warn prefixes held->name and counts into held->warnings, which
  // release_grid has set back to 0.
  for (const std::string &line : held->loaded.said)
    warn(held, "%s", line.c_str());
  return 1;
}

// How the program takes a raster, which the readers name as one: as x y z
// text for gridprobe's grid, or in the surface-pair layout for surfview.
static const char *raster_way(GridLayout layout) {
  return layout == GridLayout::surface_pair
             ? "surfview reads text, \"n_x n_y\" and then \"x y z_first z_second\" a node "
               "(gdal_translate -of XYZ gives a raster's x y z)"
             : "gdal_translate -of XYZ turns a raster into x y z text, which gridsample --xyz "
               "reads";
}

static int load_with_dialogue(HeldGrid *held, const char *default_name, GridLayout layout) {
  std::string name;
  FILE *file = open_data_file(default_name, &name);
  if (file == nullptr)
    return -1;
  LoadedGrid g;
  const bool loaded = load_grid_file(file, layout, &g);
  if (!loaded)
    add_way_on(&g, {"which gridsample --xyz reads", nullptr, raster_way(layout)});
  return hold_loaded_grid(held, &g, name, loaded);
}

int load_grid(HeldGrid *held) {
  return load_with_dialogue(held, "data.txt", GridLayout::single_surface);
}

int load_surface_pair(HeldGrid *held) {
  return load_with_dialogue(held, "test.txt", GridLayout::surface_pair);
}

int load_grid_named(HeldGrid *held, const char *path) {
  LoadedGrid g;
  // The load runs while the arguments are evaluated, so g is filled before hold_loaded_grid
  // starts.
  return hold_loaded_grid(held, &g, path, load_grid_path(path, GridLayout::single_surface, &g));
}

int load_xyz_named(HeldGrid *held, const char *path) {
  LoadedGrid g;
  return hold_loaded_grid(held, &g, path, load_grid_path(path, GridLayout::headerless_xyz, &g));
}

void release_grid(HeldGrid *held) {
  free_loaded_grid(&held->loaded);
  *held = HeldGrid{};
}

void warn(HeldGrid *held, const char *format, ...) {
  ++held->warnings;
  va_list args;
  va_start(args, format);
  std::string what = vformat(format, args);
  va_end(args);
  say_line(held->name.c_str(), "%s", what.c_str());
}

// Why the first write to standard output that failed did, or 0.
static int write_error = 0;

void put_output(const char *text, std::size_t length) {
  // Cleared so that a value left by an earlier call is not taken for this write's reason; where
  // errno stays 0, EIO stands in.
  errno = 0;
  if (write_unlocked(text, 1, length, stdout) != length && write_error == 0)
    write_error = errno != 0 ? errno : EIO;
}

void flush_output() {
  errno = 0;
  if (std::fflush(stdout) != 0 && write_error == 0)
    write_error = errno != 0 ? errno : EIO;
}

int output_status() {
  flush_output();
  // ferror also catches a failed write that did not pass through put_output, such as a printf.
  if (write_error == 0 && !std::ferror(stdout))
    return 0;
  if (write_error == 0)
    write_error = EIO; // an earlier failure that left no reason
  say_line(nullptr, "write error: %s", std::strerror(write_error));
  return 1;
}
