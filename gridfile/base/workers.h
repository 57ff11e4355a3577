// workers: a pool of threads that stay for a whole task, waiting between
// rounds of jobs that the calling thread hands out and takes part in.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <vector>

// A round ends when its jobs are done, whether or not every thread has woken
// for it: a round of two jobs waits for two threads, not for all of them.
// Jobs are taken under the lock, so a thread that wakes late, after its round
// ended, finds nothing to take and waits for the next.
struct Workers {
  std::vector<pthread_t> threads;
  std::mutex lock;
  std::condition_variable wake, idle;
  std::function<void(unsigned)> job;
  unsigned jobs = 0, next = 0, done = 0;
  bool closing = false;
};

// Starts up to count threads; fewer where the system has no more to give,
// and the jobs are then shared by those there are.
void start_workers(Workers *w, unsigned count);
// Keeps each worker off the core this thread runs on, on one of its own of
// those the process may use, while there are enough (else, or where the
// system cannot tell, leaves them where they are).
void keep_workers_off_this_core(Workers *w);
// Ends the threads once they have finished the jobs they hold.
void stop_workers(Workers *w);

// Runs job(0) to job(jobs - 1) on the workers and this thread, which first
// does `meanwhile`; returns when all are done. Any job may run on any thread,
// in any order.
void run_jobs(Workers *w, unsigned jobs, std::function<void(unsigned)> job,
              const std::function<void()> &meanwhile = nullptr);

// The cores this process may run on, which may be fewer than the machine's;
// at least 1.
unsigned usable_cores();

// For a pass over memory that a few cores read faster than one: runs
// part(0) to part(parts - 1) on a pool of workers started for it and this
// thread, and returns when all are done. Parts no thread can be had for
// are run by those there are. Where cores_of_their_own, the workers are
// kept off this thread's core (keep_workers_off_this_core).
void run_parts(unsigned parts, const std::function<void(unsigned)> &part,
               bool cores_of_their_own = false);
// The parts such a pass over `count` items takes: one below a million, else
// up to eight, as many as the process may use cores.
unsigned parts_for(std::size_t count);
