// libFuzzer harness for the grid readers: arbitrary bytes as the data file.
// Built twice, for load_grid and (with FUZZ_SURFACE_PAIR) load_surface_pair.
//
// Checked on every input: the result is 1 or -1; after -1 the state is empty;
// after 1 the size is at least 1 x 1 and within 32 bits, and every node holds
// exactly what fscanf stores from the same file (zero where it stores
// nothing; the correctly rounded value where the C library rounds a
// subnormal wrongly); no file descriptor stays open. The sanitizers catch any access
// outside a grid. The text is read again through small buffers, and once
// more as a gzip stream of it, with the same result. An input that starts as
// compressed data does is decompressed by the loader, which must then only
// keep to the invariants; its gzip stream still reads as its own text.
#include "compress.h"
#include "console.h"
#include "fscanf_reader.h"
#include "gridfile.h"
#include "harness.h"
#include "records.h"
#include "source.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::string data_path, answer_path;

bool same(const void *a, const void *b, std::size_t n) {
  return n == 0 || std::memcmp(a, b, n) == 0;
}

// Headers beyond this many nodes are passed over: their grids cost the
// sanitizer gigabytes of shadow memory. The end-to-end tests cover them.
const long long most_nodes = 1 << 16;

bool header_too_large(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  long long nx = 0, ny = 0;
  if (std::sscanf(text.c_str(), "%lld%lld", &nx, &ny) != 2)
    return false;
  return nx > 0 && ny > 0 && (nx > most_nodes || ny > most_nodes || nx * ny > most_nodes);
}

// Read again through small buffers, so that they end anywhere in the text,
// and for one input in 32 split into a few pieces on threads (which are slow
// to start), the text must fill the nodes just as the reader did.
ReadOptions small_buffers(size_t size) {
  unsigned threads = size % 32 == 3 ? 2 + static_cast<unsigned>(size / 32 % 6) : 1;
  return {1 + size % 61, threads, 1, 1};
}

// Hands fill the text of a copy of the file's bytes, just past its header,
// with the options of small_buffers; false where the header cannot be read.
template <typename Fill> bool read_again(const std::string &file, size_t size, Fill fill) {
  int fd = memfd_create("fuzz-again", 0);
  check(write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()), "write the copy");
  lseek(fd, 0, SEEK_SET);
  ReadOptions o = small_buffers(size);
  ByteSource source;
  check(open_source(&source, fd), "the source");
  TextBuffer t;
  check(open_text(&t, std::move(source), o.buffer_size), "buffer");
  std::int64_t columns, rows;
  bool header = read_header(&t, &columns, &rows);
  if (header)
    fill(&t, o);
  close_text(&t);
  close(fd);
  return header;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The file is written on every input: memory-backed where the system has it.
  const char *tmp = std::getenv("TMPDIR");
  std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp != nullptr ? tmp : "/tmp";
  data_path = dir + "/fuzz-grid-" + std::to_string(getpid());
  answer_path = data_path + ".answer";
  FILE *answer = std::fopen(answer_path.c_str(), "w");
  std::fprintf(answer, "%s\n", data_path.c_str());
  std::fclose(answer);
  std::atexit([] {
    unlink(data_path.c_str());
    unlink(answer_path.c_str());
  });
  check(std::freopen("/dev/null", "w", stdout) != nullptr, "stdout to /dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::string decompressed_text;
  if (header_too_large(data, size) ||
      (compressed_data(text, &decompressed_text) &&
       header_too_large(reinterpret_cast<const uint8_t *>(decompressed_text.data()),
                        decompressed_text.size())))
    return 0;
  FILE *f = std::fopen(data_path.c_str(), "wb");
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  check(std::freopen(answer_path.c_str(), "r", stdin) != nullptr, "answer on stdin");
  int free_fd = lowest_free_fd();

  // The readers' warnings would drown the fuzzer's own report.
  int saved_stderr = dup(2), quiet = open("/dev/null", O_WRONLY);
  dup2(quiet, 2);
#ifdef FUZZ_SURFACE_PAIR
  HeldGrid held;
  int result = load_surface_pair(&held);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  close(quiet);
  check(lowest_free_fd() == free_fd, "the file is closed");
  check(result == 1 || result == -1, "result is 1 or -1");
  ScanfPair want;
  FILE *ref = std::fopen(data_path.c_str(), "r");
  bool header = scanf_read_pair(ref, &want, &text);
  std::fclose(ref);
  if (result == -1)
    check(held.loaded.nx == 0 && held.loaded.ny == 0 && held.loaded.a == nullptr &&
              held.loaded.b == nullptr,
          "empty state");
  const bool decompressed = compressed_data(text);
  if (decompressed) {
    // The loader read what the data decompressed to; its gzip stream reads
    // as the bytes themselves, as fscanf reads them.
    std::size_t count = header ? want.a.size() : 0;
    std::vector<SurfaceNode> a(count, SurfaceNode(0, 0, 0)), b = a;
    bool again =
        read_again(compressed("gzip", text), size, [&](TextBuffer *t, const ReadOptions &o) {
          fill_surface_pair(t, a.data(), b.data(), count, o);
        });
    check(again == header, "the gzip stream's header as %d%d reads it");
    check(same(a.data(), want.a.data(), count * sizeof a[0]) &&
              same(b.data(), want.b.data(), count * sizeof b[0]),
          "a gzip stream of the bytes fills the nodes as fscanf does");
  }
  if (result == -1) {
    release_grid(&held);
    return 0;
  }
  check(held.loaded.nx >= 1 && held.loaded.ny >= 1 &&
            static_cast<long long>(held.loaded.nx) * held.loaded.ny <= INT32_MAX,
        "size");
  std::size_t count = static_cast<std::size_t>(held.loaded.nx) * held.loaded.ny;
  if (!decompressed) {
    check(header && held.loaded.nx == want.nx && held.loaded.ny == want.ny,
          "the header as %d%d reads it");
    const SurfaceNode zero(0, 0, 0);
    for (std::size_t k = 0; k < count; ++k) {
      bool read = k < want.a.size();
      check(same(&held.loaded.a[k], read ? &want.a[k] : &zero, sizeof zero), "first surface node");
      check(same(&held.loaded.b[k], read ? &want.b[k] : &zero, sizeof zero), "second surface node");
    }
    for (bool as_gzip : {false, true}) {
      auto *a = static_cast<SurfaceNode *>(std::calloc(count, sizeof(SurfaceNode)));
      auto *b = static_cast<SurfaceNode *>(std::calloc(count, sizeof(SurfaceNode)));
      check(read_again(
                as_gzip ? compressed("gzip", text) : text, size,
                [&](TextBuffer *t, const ReadOptions &o) { fill_surface_pair(t, a, b, count, o); }),
            "the header again");
      check(same(a, held.loaded.a, count * sizeof *a) && same(b, held.loaded.b, count * sizeof *b),
            as_gzip ? "a gzip stream of the text fills the nodes as the reader does"
                    : "small buffers and pieces fill the nodes as the reader does");
      std::free(a);
      std::free(b);
    }
  }
  release_grid(&held);
#else
  HeldGrid held;
  int result = load_grid(&held);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  close(quiet);
  check(lowest_free_fd() == free_fd, "the file is closed");
  check(result == 1 || result == -1, "result is 1 or -1");
  ScanfGrid want;
  FILE *ref = std::fopen(data_path.c_str(), "r");
  bool header = scanf_read_grid(ref, &want, &text);
  std::fclose(ref);
  if (result == -1)
    check(held.loaded.nx == 0 && held.loaded.ny == 0 && held.loaded.nodes == nullptr,
          "empty state");
  const bool decompressed = compressed_data(text);
  if (decompressed) {
    // The loader read what the data decompressed to; its gzip stream reads
    // as the bytes themselves, as fscanf reads them.
    std::size_t count = header ? want.nodes.size() : 0;
    std::vector<GridNode> nodes(count, GridNode(0, 0, 0));
    bool again =
        read_again(compressed("gzip", text), size, [&](TextBuffer *t, const ReadOptions &o) {
          fill_grid(t, nodes.data(), count, o);
        });
    check(again == header, "the gzip stream's header as %d%d reads it");
    check(same(nodes.data(), want.nodes.data(), count * sizeof nodes[0]),
          "a gzip stream of the bytes fills the nodes as fscanf does");
  }
  if (result == -1) {
    release_grid(&held);
    return 0;
  }
  check(held.loaded.nx >= 1 && held.loaded.ny >= 1 &&
            static_cast<long long>(held.loaded.nx) * held.loaded.ny <= INT32_MAX,
        "size");
  std::size_t count = static_cast<std::size_t>(held.loaded.nx) * held.loaded.ny;
  if (!decompressed) {
    check(header && held.loaded.nx == want.nx && held.loaded.ny == want.ny,
          "the header as %d%d reads it");
    const GridNode zero(0, 0, 0);
    for (std::size_t k = 0; k < count; ++k)
      check(
          same(&held.loaded.nodes[k], k < want.nodes.size() ? &want.nodes[k] : &zero, sizeof zero),
          "node");
    for (bool as_gzip : {false, true}) {
      auto *nodes = static_cast<GridNode *>(std::calloc(count, sizeof(GridNode)));
      check(read_again(as_gzip ? compressed("gzip", text) : text, size,
                       [&](TextBuffer *t, const ReadOptions &o) { fill_grid(t, nodes, count, o); }),
            "the header again");
      check(same(nodes, held.loaded.nodes, count * sizeof *nodes),
            as_gzip ? "a gzip stream of the text fills the nodes as the reader does"
                    : "small buffers and pieces fill the nodes as the reader does");
      std::free(nodes);
    }
  }
  release_grid(&held);
#endif
  return 0;
}
