// The thread pool: every job of every round runs once, whatever the number
// of jobs against the threads, and a round ends only when its jobs are done.
#include "workers.h"

#include <gtest/gtest.h>

#include <atomic>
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
