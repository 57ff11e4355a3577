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
    for (std::size_t k = 0; k < count; ++k) {
      const GridNode &n = g.nodes[k], &first = g.nodes[k - k % g.nx];
      check(n.y == first.y, "a row has one y");
      if (k % g.nx == 0 && k >= static_cast<std::size_t>(g.nx))
        check(n.y != g.nodes[k - g.nx].y, "rows change y");
    }
    free_loaded_grid(&g);
  }
  check(lowest_free_fd() == next_fd, "no file descriptor left open");
  return 0;
}
