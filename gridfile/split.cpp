#include "split.h"

#include <sched.h>
#include <thread>

ReadOptions default_read_options() {
  // The cores this process may run on, which may be fewer than the machine's.
  cpu_set_t allowed;
  unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                       ? static_cast<unsigned>(CPU_COUNT(&allowed))
                       : std::thread::hardware_concurrency();
  cores = std::max(1u, cores);
  // One core parses each buffer whole: a small one stays in its cache and
  // costs fewer fresh pages. Several need a large one to share out.
  std::size_t buffer = cores > 1 ? std::size_t{8} << 20 : std::size_t{1} << 20;
  return {buffer, cores, std::size_t{4} << 20, std::size_t{128} << 10};
}

ReadOptions read_options_for(std::int64_t size) {
  ReadOptions o = default_read_options();
  // Splitting costs threads, larger buffers and a second pass that places
  // the values; measured on many cores, it pays from a few MB of text on, and
  // on two cores only from 64 MB.
  const std::int64_t split_pays = std::int64_t{o.threads == 2 ? 64 : 4} << 20;
  if (size < split_pays)
    o = {std::size_t{1} << 20, 1, o.split_from, o.piece_size};
  return o;
}

ReadOptions read_options_for_stream() {
  // The stream fills each buffer on this thread while the others parse the
  // one before; the first is parsed as soon as it holds a little text.
  ReadOptions o = default_read_options();
  o.split_from = o.piece_size;
  return o;
}
