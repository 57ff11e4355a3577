#include "workers.h"

#include <algorithm>
#include <sched.h>
#include <thread>

// Takes and runs jobs of the current round while there are any; the lock is
// held on entry and on return.
static void take_jobs(Workers *w, std::unique_lock<std::mutex> &held) {
  while (w->next < w->jobs) {
    unsigned i = w->next++;
    held.unlock();
    w->job(i);
    held.lock();
    if (++w->done == w->jobs)
      w->idle.notify_one();
  }
}

static void *work(void *pool) {
  Workers *w = static_cast<Workers *>(pool);
  std::unique_lock<std::mutex> held(w->lock);
  for (;;) {
    w->wake.wait(held, [&] { return w->closing || w->next < w->jobs; });
    if (w->closing)
      return nullptr;
    take_jobs(w, held);
  }
}

void start_workers(Workers *w, unsigned count) {
  // Plain threads, that never allocate: a std::thread frees its start record
  // on the new thread, and that first free gives every thread a malloc arena
  // of its own, made and unmapped again at its end under the process's
  // memory lock.
  w->threads.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    pthread_t t;
    if (pthread_create(&t, nullptr, work, w) != 0)
      break; // no more threads to be had: those there are do the work
    w->threads.push_back(t);
  }
}

void keep_workers_off_this_core([[maybe_unused]] Workers *w) {
  // A worker woken by this thread may be queued on this thread's core
  // behind it for milliseconds, until the scheduler moves one of them: on
  // two cores, a third of the loads read in two parts took 1.1 to 1.5 times
  // as long as the rest. Kept to a core of its own, none did.
#if GRIDFILE_HAVE_SCHED_GETAFFINITY && GRIDFILE_HAVE_SCHED_GETCPU &&                               \
    GRIDFILE_HAVE_PTHREAD_SETAFFINITY_NP
  cpu_set_t allowed;
  const int mine = sched_getcpu();
  if (mine < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
      static_cast<std::size_t>(CPU_COUNT(&allowed)) < w->threads.size() + 1)
    return;
  int core = 0;
  for (pthread_t t : w->threads) {
    while (core == mine || !CPU_ISSET(core, &allowed))
      ++core;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core++, &one);
    pthread_setaffinity_np(t, sizeof one, &one);
  }
#endif
}

void stop_workers(Workers *w) {
  {
    std::lock_guard<std::mutex> held(w->lock);
    w->closing = true;
  }
  w->wake.notify_all();
  for (pthread_t t : w->threads)
    pthread_join(t, nullptr);
}

void run_jobs(Workers *w, unsigned jobs, std::function<void(unsigned)> job,
              const std::function<void()> &meanwhile) {
  std::unique_lock<std::mutex> held(w->lock);
  w->job = std::move(job);
  w->jobs = jobs;
  w->next = w->done = 0;
  held.unlock();
  // Only as many threads are woken as there are jobs for.
  const std::size_t wanted = std::min<std::size_t>(jobs, w->threads.size());
  if (wanted == w->threads.size())
    w->wake.notify_all();
  else
    for (std::size_t k = 0; k < wanted; ++k)
      w->wake.notify_one();
  if (meanwhile)
    meanwhile();
  held.lock();
  take_jobs(w, held);
  w->idle.wait(held, [&] { return w->done == w->jobs; });
}

unsigned usable_cores() {
  unsigned cores = std::thread::hardware_concurrency();
#if GRIDFILE_HAVE_SCHED_GETAFFINITY
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    cores = static_cast<unsigned>(CPU_COUNT(&allowed));
#endif
  return std::max(1u, cores);
}

void run_parts(unsigned parts, const std::function<void(unsigned)> &part, bool cores_of_their_own) {
  if (parts <= 1) {
    part(0);
    return;
  }
  Workers w;
  start_workers(&w, parts - 1);
  if (cores_of_their_own)
    keep_workers_off_this_core(&w);
  run_jobs(&w, parts, part);
  stop_workers(&w);
}

unsigned parts_for(std::size_t count) {
  return count < (std::size_t{1} << 20) ? 1 : std::min(8u, usable_cores());
}
