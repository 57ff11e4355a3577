#include "fill_support.h"

#include "source.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <utility>

// An unnamed file holding text, read from its start; or, through_pipe, the
// reading end of a pipe that holds the text and then ends.
int text_fd(const std::string &text, bool through_pipe) {
  if (through_pipe) {
    // Written by a thread of its own, as a pipe holds less than a large
    // text, and the reader may stop before the end.
    std::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    std::thread([text, fd = ends[1]] {
      for (std::size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
          break;
        done += static_cast<std::size_t>(n);
      }
      close(fd);
    }).detach();
    return ends[0];
  }
  int fd = memfd_create("records-test", 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// Reads the records on from the text onto axes of nx columns, and expects
// what a reading into nodes stored: the same nodes, bit for bit, the same
// count and the same stop; held on axes only where every node lies on them.
void expect_as_on_axes(const Filled &f, TextBuffer *t, std::int64_t nx, const ReadOptions &o) {
  const std::size_t count = f.grid.size(), ny = (count + std::size_t(nx) - 1) / std::size_t(nx);
  std::vector<double> z(count, 0.0), xs(std::size_t(nx), 0.0), ys(ny, 0.0);
  GridOnAxes on;
  on.nx = nx;
  on.z = z.data();
  on.x_axis = xs.data();
  on.y_axis = ys.data();
  const ReadStop r = fill_grid_on_axes(t, &on, count, o);
  ASSERT_FALSE(on.widening_failed);
  EXPECT_EQ(r.stored, f.grid_stored);
  EXPECT_EQ(r.numbers, f.grid_result.numbers);
  EXPECT_EQ(r.stopped_at_word, f.grid_result.stopped_at_word);
  EXPECT_EQ(r.line, f.grid_result.line);
  EXPECT_EQ(r.wanted_end_offset, f.grid_result.wanted_end_offset);
  std::vector<GridNode> got(count, GridNode(0, 0, 0));
  bool lies_on_axes = true;
  for (std::size_t k = 0; k < f.grid_stored; ++k) {
    const GridNode &n = f.grid[k];
    const GridNode &first_of_column = f.grid[k % std::size_t(nx)];
    const GridNode &first_of_row = f.grid[k - k % std::size_t(nx)];
    lies_on_axes = lies_on_axes && std::memcmp(&n.x, &first_of_column.x, 8) == 0 &&
                   std::memcmp(&n.y, &first_of_row.y, 8) == 0;
  }
  if (on.nodes != nullptr) {
    std::copy(on.nodes, on.nodes + count, got.begin());
    std::free(on.nodes);
  } else {
    for (std::size_t k = 0; k < f.grid_stored; ++k)
      got[k] = GridNode(xs[k % std::size_t(nx)], ys[k / std::size_t(nx)], z[k]);
    EXPECT_TRUE(lies_on_axes) << "held on axes, though a node lies off them";
  }
  // A grid read whole and on its axes is held so, on one thread; threads
  // that place a value twice may widen one where it need not, never the
  // other way.
  if (f.grid_stored == count && lies_on_axes && o.threads == 1) {
    EXPECT_EQ(on.nodes, nullptr) << "widened, though every node lies on the axes";
  }
  EXPECT_EQ(std::memcmp(got.data(), f.grid.data(), count * sizeof(GridNode)), 0)
      << "nodes read onto " << nx << "-column axes differ";
}

// Reads a grid file's bytes as a grid file and as a surface-pair file of
// count nodes, compressed data known by its first bytes. *damage, if given,
// gets what the grid's reading found wrong with the data.
Filled fill_file(const std::string &file, std::size_t count, const ReadOptions &o,
                 bool through_pipe, std::string *damage, bool commas) {
  Filled f;
  f.grid.assign(count, GridNode(0, 0, 0));
  f.a.assign(count, SurfaceNode(0, 0, 0));
  f.b.assign(count, SurfaceNode(0, 0, 0));
  std::int64_t columns, rows;
  for (int pair = 0; pair < 3; ++pair) {
    int fd = text_fd(file, through_pipe);
    ByteSource source;
    EXPECT_TRUE(open_source(&source, fd));
    TextBuffer t;
    EXPECT_TRUE(open_text(&t, std::move(source), o.buffer_size));
    t.commas_separate = commas;
    if (read_header(&t, &columns, &rows)) {
      if (pair == 0) {
        f.grid_result = fill_grid(&t, f.grid.data(), count, o);
        f.grid_stored = f.grid_result.stored;
      } else if (pair == 2) {
        const std::int64_t nx =
            columns >= 1 && columns * rows == std::int64_t(count) ? columns : std::int64_t(count);
        expect_as_on_axes(f, &t, nx, o);
      } else {
        f.pair_stored = fill_surface_pair(&t, f.a.data(), f.b.data(), count, o).stored;
      }
    }
    if (pair == 0 && damage != nullptr)
      *damage = text_source_state(&t).damage.what;
    close_text(&t);
    close(fd);
  }
  return f;
}

void on_one_core(const std::function<void()> &f) {
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  f();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

bool same(const Filled &x, const Filled &y) {
  auto bytes = [](const auto &v) { return v.size() * sizeof v[0]; };
  return x.grid_stored == y.grid_stored && x.pair_stored == y.pair_stored &&
         std::memcmp(x.grid.data(), y.grid.data(), bytes(x.grid)) == 0 &&
         std::memcmp(x.a.data(), y.a.data(), bytes(x.a)) == 0 &&
         std::memcmp(x.b.data(), y.b.data(), bytes(x.b)) == 0;
}

ReadOptions options(std::size_t buffer_size, unsigned threads) {
  return {buffer_size, threads, 1, 1}; // split every buffer, however small
}

ReadOptions in_two_parts(std::size_t buffer_size, bool count_is_most) {
  ReadOptions o = options(buffer_size, 2);
  o.two_parts_from = 1; // however short the file
  o.count_is_most = count_is_most;
  return o;
}
