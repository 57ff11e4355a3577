#include "fill_support.h"
#include "hugepages.h"
#include "workers.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

// The whole pages inside a large block read as zero once given back on
// several cores, and not a byte around them changes: the block here starts
// and ends part way into a page, between bytes that must stay. On one core,
// or without the call, nothing changes.
TEST(HugePages, PagesGivenBackInsideTheBlockAlone) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::size_t size = (std::size_t{32} << 20) + 100;
  for (bool one_core : {false, true}) {
    std::vector<unsigned char> memory(size + 4 * page, 7);
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(memory.data());
    const std::uintptr_t start = (base + page - 1) / page * page + page - 50;
    const auto give = [&] { give_back_pages(reinterpret_cast<void *>(start), size); };
    if (one_core)
      on_one_core(give);
    else
      give();
    const std::uintptr_t first = start + 50, last = (start + size) / page * page;
    const bool given = GRIDTOOLS_TEST_LINUX_CALLS && !one_core && usable_cores() > 1;
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < memory.size(); ++k) {
      const std::uintptr_t at = base + k;
      wrong += memory[k] != (given && at >= first && at < last ? 0 : 7);
    }
    EXPECT_EQ(wrong, 0u) << (one_core ? "one core" : "all cores");
  }
}
