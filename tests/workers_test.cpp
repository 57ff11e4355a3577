// The thread pool: every job of every round runs once, whatever the number
// of jobs against the threads, and a round ends only when its jobs are done;
// workers kept off the caller's core; and memory given back in parts on it.
#include "fill_support.h"
#include "hugepages.h"
#include "workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sched.h>
#include <unistd.h>
#include <vector>

TEST(Workers, EveryJobOfEveryRoundRunsOnce) {
  Workers w;
  start_workers(&w, 7);
  ASSERT_GT(w.threads.size(), 0u);
  // Rounds of no job, one, fewer than the threads, as many, and more, back to
  // back, so that a thread waking late for one round meets the next.
  const unsigned sizes[] = {0, 1, 3, 8, 40, 1, 2};
  std::vector<std::atomic<unsigned>> runs(40);
  for (int round = 0; round < 3000; ++round) {
    const unsigned jobs = sizes[round % 7];
    for (auto &r : runs)
      r = 0;
    bool met = false;
    run_jobs(
        &w, jobs, [&](unsigned i) { runs[i].fetch_add(1); }, [&] { met = true; });
    ASSERT_TRUE(met);
    for (unsigned i = 0; i < runs.size(); ++i)
      ASSERT_EQ(runs[i].load(), i < jobs ? 1u : 0u) << "round " << round << ", job " << i;
  }
  stop_workers(&w);
}

// Each worker on one core of its own, not the caller's, of those the
// process may use; left as they were where there are too few.
TEST(Workers, KeptOffTheCallersCore) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  for (unsigned count : {1u, 3u}) {
    Workers w;
    start_workers(&w, count);
    ASSERT_EQ(w.threads.size(), count);
    const int mine = sched_getcpu();
    keep_workers_off_this_core(&w);
    std::vector<int> cores;
    for (pthread_t t : w.threads) {
      cpu_set_t set;
      ASSERT_EQ(pthread_getaffinity_np(t, sizeof set, &set), 0);
      if (static_cast<unsigned>(CPU_COUNT(&allowed)) <= count) {
        EXPECT_TRUE(CPU_EQUAL(&set, &allowed)); // too few cores: untouched
        continue;
      }
      ASSERT_EQ(CPU_COUNT(&set), 1);
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
          cores.push_back(c);
      EXPECT_TRUE(CPU_ISSET(cores.back(), &allowed));
      EXPECT_NE(cores.back(), mine);
    }
    for (std::size_t i = 1; i < cores.size(); ++i)
      EXPECT_NE(cores[i], cores[i - 1]);
    std::atomic<unsigned> ran{0};
    run_jobs(&w, count + 1, [&](unsigned) { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), count + 1);
    stop_workers(&w);
  }
}

// The whole pages inside a large block read as zero once given back on
// several cores, and not a byte around them changes: the block here starts
// and ends part way into a page, between bytes that must stay.
TEST(Workers, PagesGivenBackInsideTheBlockAlone) {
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
    const bool given = !one_core && usable_cores() > 1;
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < memory.size(); ++k) {
      const std::uintptr_t at = base + k;
      wrong += memory[k] != (given && at >= first && at < last ? 0 : 7);
    }
    EXPECT_EQ(wrong, 0u) << (one_core ? "one core" : "all cores");
  }
}
