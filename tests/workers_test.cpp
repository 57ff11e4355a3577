// The thread pool: every job of every round runs once, whatever the number
// of jobs against the threads, and a round ends only when its jobs are done;
// workers kept off the caller's core; and memory given back in parts on it.
#include "fill_support.h"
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
// process may use; left as they were where there are too few, or where the
// build has not the calls.
TEST(Workers, KeptOffTheCallersCore) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  for (unsigned count : {1u, 3u}) {
    Workers w;
    start_workers(&w, count);
    const int mine = sched_getcpu();
    keep_workers_off_this_core(&w);
    std::vector<cpu_set_t> sets(w.threads.size());
    for (std::size_t i = 0; i < sets.size(); ++i)
      EXPECT_EQ(pthread_getaffinity_np(w.threads[i], sizeof sets[i], &sets[i]), 0);
    std::atomic<unsigned> ran{0};
    run_jobs(&w, count + 1, [&](unsigned) { ran.fetch_add(1); });
    stop_workers(&w);
    EXPECT_EQ(ran.load(), count + 1);
    EXPECT_EQ(sets.size(), count);
    const bool kept =
        GRIDTOOLS_TEST_LINUX_CALLS && static_cast<unsigned>(CPU_COUNT(&allowed)) > count;
    cpu_set_t seen;
    CPU_ZERO(&seen);
    for (cpu_set_t &set : sets) {
      if (!kept) {
        EXPECT_TRUE(CPU_EQUAL(&set, &allowed)) << count << " workers";
        continue;
      }
      CPU_AND(&set, &set, &allowed);
      EXPECT_EQ(CPU_COUNT(&set), 1) << count << " workers";
      EXPECT_FALSE(CPU_ISSET(mine, &set)) << count << " workers";
      cpu_set_t both;
      CPU_AND(&both, &set, &seen);
      EXPECT_EQ(CPU_COUNT(&both), 0) << count << " workers share a core";
      CPU_OR(&seen, &seen, &set);
    }
  }
}
