#include "hugepages.h"

#include "workers.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

// When to advise. Advised before the fill, each page fault takes a 2 MB
// page; advised after it, the pages come small and the kernel gathers them
// into huge ones in the background. Measured on this project's virtual
// machines, 15 interleaved runs each (bench/hugepage_bench.py), before
// against after: back to back 1.02 and 0.97 the time (2000^2 and 4000^2
// nodes), but right after another program touched and freed 1.5 GB 1.7 and
// 1.4, and right after numpy.loadtxt of the same grid 1.6. A rule that
// advised before wherever the kernel's free 2 MB blocks (/proc/buddyinfo)
// held the nodes chose before in all three, the free memory being there in
// blocks, and so lost 1.6 to 1.9 times where the pages came slowly: what
// makes huge pages slow here is not seen from inside. So the advice comes
// after the fill. GRIDTOOLS_HUGE_PAGES=before or =after fixes the choice,
// for the benchmark that measures it.
bool huge_pages_before_fill() {
  const char *fixed = std::getenv("GRIDTOOLS_HUGE_PAGES");
  return fixed != nullptr && std::strcmp(fixed, "before") == 0;
}

void ask_for_huge_pages([[maybe_unused]] void *block, [[maybe_unused]] std::size_t size) {
#if GRIDFILE_HAVE_MADV_HUGEPAGE
  const std::uintptr_t huge = std::uintptr_t{2} << 20;
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
  std::uintptr_t first = (start + huge - 1) & ~(huge - 1), last = (start + size) & ~(huge - 1);
  if (last > first && last - first >= 2 * huge)
    madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#endif
}

void make_ready_for_writing([[maybe_unused]] void *block, [[maybe_unused]] std::size_t size) {
#if GRIDFILE_HAVE_MADV_POPULATE_WRITE
  // Whole pages from the one that holds the block's start; a kernel without
  // the call refuses it, and the first writes do the same.
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = start & ~(page - 1);
  if (size != 0)
    madvise(reinterpret_cast<void *>(first), start + size - first, MADV_POPULATE_WRITE);
#endif
}

// Freeing a grid's nodes gives their pages back one after another on the
// freeing thread, while loading them gave out their pages on every core: on
// two cores, a grid of 2000^2 nodes took 7 ms to free, 9% of the whole run
// of gridsample, where each of two processes loading its half took 3. The
// pages given back in parts on several threads first (each part under the
// shared hold of the process's memory, in page tables of its own), the
// free is quick: whole runs of gridsample took 0.97 the time on two cores
// at 2000^2 and 4000^2 and 0.89 on 15 at 2000^2 (21 paired runs each).
void give_back_pages([[maybe_unused]] void *block, [[maybe_unused]] std::size_t size) {
#if GRIDFILE_HAVE_MADV_DONTNEED
  constexpr std::size_t in_parts_from = std::size_t{16} << 20;
  const unsigned parts = size < in_parts_from ? 1 : std::min(8u, usable_cores());
  if (parts == 1)
    return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t pages = ((start + size) & ~(page - 1)) / page - first / page;
  run_parts(parts, [&](unsigned i) {
    const std::uintptr_t from = first + pages * i / parts * page;
    const std::uintptr_t to = first + pages * (i + 1) / parts * page;
    madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
  });
#endif
}
