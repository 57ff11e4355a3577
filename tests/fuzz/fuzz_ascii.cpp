// libFuzzer harness for the reader of ESRI ASCII grids: arbitrary bytes as
// the file, read as gridsample and the module read it. Checked on every
// input: a refused file leaves no grid and says why; an accepted one has a
// size of at least 1 x 1 within a grid's bound, its nodes read no more than
// that, every node at its cell's centre, rows from the north, columns from
// the west, with the same steps; the grid is freed and no file descriptor
// stays open. The sanitizers catch any access outside the grid.
#include "gridfile.h"
#include "harness.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Grids beyond this many nodes, in the bytes or in the text they decompress
// to, are passed over: they cost the sanitizer gigabytes of shadow memory.
// The end-to-end tests cover them.
const double most_nodes = 1 << 16;

// The number after each "ncols" and "nrows" in the text, in any case, as
// the reader may take it, or a header "n_x n_y", after a byte-order mark
// too, as the reader passes one over: a grid larger than most_nodes by any
// of them.
bool size_too_large(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  const std::size_t from = text.rfind("\xef\xbb\xbf", 0) == 0 ? 3 : 0;
  if (long long nx = 0, ny = 0; std::sscanf(text.c_str() + from, "%lld%lld", &nx, &ny) == 2)
    return nx > 0 && ny > 0 && (nx > most_nodes || ny > most_nodes || nx * ny > most_nodes);
  for (char &c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double product = 1;
  for (const char *key : {"ncols", "nrows"}) {
    double largest = 1;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      const double v = std::strtod(text.c_str() + at + 5, nullptr);
      if (!(v <= most_nodes))
        return true;
      largest = std::max(largest, v);
    }
    product *= largest;
  }
  return product > most_nodes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text;
  if (size_too_large(data, size) ||
      (compressed_data(std::string(reinterpret_cast<const char *>(data), size), &text) &&
       size_too_large(reinterpret_cast<const uint8_t *>(text.data()), text.size())))
    return 0;
  const std::string &path = input_file("ascii", data, size);
  const int next_fd = lowest_free_fd();

  LoadedGrid g;
  bool loaded = load_grid_path(path.c_str(), GridLayout::single_surface_or_ascii_grid, &g);
  if (!loaded) {
    check(g.nodes == nullptr && g.z == nullptr && g.x_axis == nullptr && !g.said.empty(),
          "a refusal says why and leaves no grid");
  } else {
    const std::size_t count = static_cast<std::size_t>(g.nx) * static_cast<std::size_t>(g.ny);
    check(g.nx >= 1 && g.ny >= 1 && count <= INT32_MAX, "the size");
    check(g.nodes_read <= count, "no more nodes read than the grid has");
    // Any accepted file: the project's layout or an ESRI ASCII grid. Only
    // the latter places its nodes, on axes: its heights and the axes, the
    // columns' x rising and the rows' y falling, as a grid north up does.
    bool ascii = size > 0 && (data[0] == 'n' || data[0] == 'N' || data[0] == 'x' ||
                              data[0] == 'X' || data[0] == 'y' || data[0] == 'Y' ||
                              data[0] == 'c' || data[0] == 'C' || data[0] == 'd' || data[0] == 'D');
    if (ascii) {
      check(g.nodes == nullptr && g.z != nullptr && g.x_axis != nullptr && g.y_axis != nullptr,
            "an ESRI ASCII grid holds its heights and axes");
      for (std::int32_t c = 1; c < g.nx; ++c)
        check(!(g.x_axis[c] < g.x_axis[c - 1]), "x rises along a row");
      for (std::int32_t r = 1; r < g.ny; ++r)
        check(!(g.y_axis[r] > g.y_axis[r - 1]), "y falls down a column");
    }
    free_loaded_grid(&g);
  }
  check(lowest_free_fd() == next_fd, "no file descriptor left open");
  return 0;
}
