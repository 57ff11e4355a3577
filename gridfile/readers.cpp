#include "gridfile.h"

#include "numscan.h"
#include "records.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

std::int32_t n_x = 0;
std::int32_t n_y = 0;
GridNode *grid = nullptr;
SurfaceNode *surface_a = nullptr;
SurfaceNode *surface_b = nullptr;

namespace {

// An open data file, read through a bounded buffer from just past its header.
struct DataFile {
  FILE *file = nullptr;
  std::string name;
  TextBuffer text;
};

void close_data_file(DataFile *d) {
  close_text(&d->text);
  std::fclose(d->file);
}

// Runs the dialogue, opens the file and reads its header. On success *d is
// open just past the header and *nodes holds n_x * n_y. On failure the reason
// has been printed and nothing is left open.
bool open_grid_file(const char *default_name, DataFile *d, std::int32_t *nx, std::int32_t *ny,
                    std::size_t *nodes) {
  d->file = open_data_file(default_name, &d->name);
  if (d->file == nullptr)
    return false;
  const char *name = d->name.c_str();
  struct stat st;
  if (fstat(fileno(d->file), &st) != 0 || S_ISDIR(st.st_mode)) {
    std::printf("%s: cannot be read as a grid file\n", name);
    std::fclose(d->file);
    return false;
  }
  if (!open_text(&d->text, fileno(d->file), default_read_options().buffer_size)) {
    std::printf("%s: not enough memory to read it\n", name);
    close_data_file(d);
    return false;
  }
  std::int64_t columns = 0, rows = 0;
  if (!read_header(&d->text, &columns, &rows))
    std::printf("%s: no grid size at the start of the file\n", name);
  else if (columns < 1 || rows < 1)
    std::printf("%s: grid size must be at least 1 x 1\n", name);
  else if (columns > INT32_MAX || rows > INT32_MAX || columns * rows > INT32_MAX)
    std::printf("%s: grid size too large, more than 2147483647 nodes\n", name);
  else {
    *nx = static_cast<std::int32_t>(columns);
    *ny = static_cast<std::int32_t>(rows);
    *nodes = static_cast<std::size_t>(columns * rows);
    return true;
  }
  close_data_file(d);
  return false;
}

// Zeroed memory for count nodes: a large block comes as untouched pages, so a
// header that promises more nodes than the file holds costs no memory.
template <typename Node> Node *allocate_nodes(std::size_t count) {
  return static_cast<Node *>(std::calloc(count, sizeof(Node)));
}

int refuse_for_memory(DataFile *d, std::int32_t nx, std::int32_t ny) {
  std::printf("%s: not enough memory for a grid of %d x %d nodes\n", d->name.c_str(), nx, ny);
  close_data_file(d);
  return -1;
}

} // namespace

int load_grid() {
  DataFile data;
  std::int32_t nx, ny;
  std::size_t count;
  if (!open_grid_file("data.txt", &data, &nx, &ny, &count))
    return -1;
  GridNode *nodes = allocate_nodes<GridNode>(count);
  if (nodes == nullptr)
    return refuse_for_memory(&data, nx, ny);
  n_x = nx;
  n_y = ny;
  grid = nodes;

  fill_grid(&data.text, grid, count, default_read_options());
  close_data_file(&data);
  return 1;
}

int load_surface_pair() {
  DataFile data;
  std::int32_t nx, ny;
  std::size_t count;
  if (!open_grid_file("test.txt", &data, &nx, &ny, &count))
    return -1;
  SurfaceNode *a = allocate_nodes<SurfaceNode>(count);
  SurfaceNode *b = a != nullptr ? allocate_nodes<SurfaceNode>(count) : nullptr;
  if (b == nullptr) {
    std::free(a);
    return refuse_for_memory(&data, nx, ny);
  }
  n_x = nx;
  n_y = ny;
  surface_a = a;
  surface_b = b;

  fill_surface_pair(&data.text, surface_a, surface_b, count, default_read_options());
  close_data_file(&data);
  return 1;
}

void release_grid() {
  std::free(grid);
  grid = nullptr;
  n_x = 0;
  n_y = 0;
}
