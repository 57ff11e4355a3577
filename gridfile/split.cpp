#include "split.h"

#include "budget.h"
#include "workers.h"

ReadOptions default_read_options() {
  const unsigned cores = usable_cores();
  // One core parses each buffer whole: a small one stays in its cache and
  // costs fewer fresh pages. Several need a larger one to share out; a few
  // cores, a smaller one than many, as its fresh pages cost them more than
  // the rounds it saves.
  std::size_t buffer = cores == 1   ? one_core_buffer_size
                       : cores <= 4 ? few_cores_buffer_size
                                    : text_buffer_size;
  return {buffer, cores, std::min(4 * mib, buffer / 2), std::size_t{128} << 10, nullptr};
}

ReadOptions read_options_for(std::int64_t size) {
  ReadOptions o = default_read_options();
  // Splitting costs threads, larger buffers and a second pass that places
  // the values; measured on many cores, it pays from a few MB of text on, and
  // on two cores only from 64 MB.
  const std::int64_t split_pays = (o.threads == 2 ? 64 : 4) * std::int64_t{mib};
  if (size < split_pays)
    o = {one_core_buffer_size, 1, o.split_from, o.piece_size, nullptr};
  else if (o.threads == 2)
    // Two threads reading a part each took 0.95 of the time of buffers split
    // between them (4000^2 nodes, 21 paired runs), the same at 2000^2.
    o.two_parts_from = static_cast<std::uint64_t>(split_pays);
  return o;
}

ReadOptions read_options_for_stream() {
  // The stream fills each buffer on this thread while the others parse the
  // one before; the first is parsed as soon as it holds a little text.
  ReadOptions o = default_read_options();
  o.split_from = o.piece_size;
  return o;
}
