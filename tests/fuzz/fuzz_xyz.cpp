// libFuzzer harness for the reader of headerless x y z files: arbitrary bytes
// as the file. Checked on every input: a refused file leaves no grid and says
// why; an accepted one is rows of one y each, of n_x nodes, which its size
// multiplies out to; what the file filled is all there is; the grid is freed
// and no file descriptor stays open. The sanitizers catch any access outside
// the grid.
#include "gridfile.h"
#include "harness.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &path = input_file("xyz", data, size);
  const int next_fd = lowest_free_fd();

  LoadedGrid g;
  bool loaded = load_grid_path(path.c_str(), GridLayout::headerless_xyz, &g);
  if (!loaded) {
    check(g.nodes == nullptr && !g.said.empty(), "a refusal says why and leaves no grid");
  } else {
    const std::size_t count = static_cast<std::size_t>(g.nx) * static_cast<std::size_t>(g.ny);
    check(g.nx >= 1 && g.ny >= 1 && count == g.nodes_read, "the rows make the grid");
    check(g.nx >= 2 || g.ny == 1, "x varies fastest");
    // Its nodes whole, or z and the axes where they lie on them.
    check((g.nodes != nullptr) != (g.z != nullptr && g.x_axis != nullptr && g.y_axis != nullptr),
          "nodes, or z and axes");
    const std::size_t nx = static_cast<std::size_t>(g.nx);
    const auto y = [&](std::size_t k) {
      return g.nodes != nullptr ? g.nodes[k].y : g.y_axis[k / nx];
    };
    for (std::size_t k = 0; k < count; ++k) {
      check(y(k) == y(k - k % nx), "a row has one y");
      if (k % nx == 0 && k >= nx)
        check(y(k) != y(k - nx), "rows change y");
      if (g.z != nullptr) {
        volatile double z = g.z[k]; // inside what it holds
        (void)z;
      }
    }
    free_loaded_grid(&g);
  }
  check(lowest_free_fd() == next_fd, "no file descriptor left open");
  return 0;
}
