/*
 * Runs a batch of numbered jobs on standing threads and the caller's own, all drawing indexes from
 * one shared counter. Batches must come from one caller at a time, as each replaces the last one's
 * job and counters.
 */
#include "workers.h"

#include <system_error>

static void take_jobs(Workers *w) {
  // With 3 jobs, whoever draws 3 or more leaves.
  for (unsigned i; (i = w->next.fetch_add(1)) < w->jobs;)
    w->job(i);
}

static void work(Workers *w) {
  unsigned seen = 0;
  std::unique_lock<std::mutex> held(w->lock);
  for (;;) {
    w->wake.wait(held, [&] { return w->closing || w->generation != seen; });
    if (w->closing)
      return;
    seen = w->generation;
    held.unlock();
    take_jobs(w);
    held.lock();
    // Counted down even where this thread drew no job, since run_jobs must know it is out of
    // take_jobs before another batch resets the counter.
    if (--w->running == 0)
      w->idle.notify_one();
  }
}

void start_workers(Workers *w, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    try {
      w->threads.emplace_back(work, w);
    } catch (const std::system_error &) {
      break; // no more threads to be had: those there are do the work
    }
  }
}

void stop_workers(Workers *w) {
  {
    std::lock_guard<std::mutex> held(w->lock);
    w->closing = true;
  }
  w->wake.notify_all();
  for (std::thread &t : w->threads)
    t.join();
}

void run_jobs(Workers *w, unsigned jobs, std::function<void(unsigned)> job,
              const std::function<void()> &meanwhile) {
  {
    std::lock_guard<std::mutex> held(w->lock);
    w->job = std::move(job);
    w->jobs = jobs;
    w->next = 0;
    // With no threads this is 0, and the caller does every job itself.
    w->running = static_cast<unsigned>(w->threads.size());
    ++w->generation;
  }
  w->wake.notify_all();
  if (meanwhile)
    meanwhile();
  take_jobs(w);
  std::unique_lock<std::mutex> held(w->lock);
  w->idle.wait(held, [&] { return w->running == 0; });
}
