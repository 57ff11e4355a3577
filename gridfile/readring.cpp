#include "readring.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Whether input has come to a pipe's text, plain or compressed, waiting for
// it in short turns, so that the ring can be abandoned while the writer is
// silent.
static bool input_comes(ReadRing *r) {
  for (;;) {
    if (source_ready(r->source))
      return true;
    {
      std::lock_guard<std::mutex> held(r->lock);
      if (r->abandon)
        return false;
    }
    if (!source_wait(r->source, 50))
      return false; // the text ends here, as its reader asked
  }
}

// The reading thread: fills the chunk after the last one ready, and hands it
// on once it is full, once the source would wait, or once the text ends.
static void *read_ahead(void *ring) {
  ReadRing *r = static_cast<ReadRing *>(ring);
  ByteSource *s = r->source;
  const bool pipe = !source_file_is_regular(s);
  bool stopped = false;
  while (!stopped) {
    unsigned slot;
    {
      std::unique_lock<std::mutex> held(r->lock);
      r->freed.wait(held, [&] { return r->stopping || r->ready < r->count; });
      if (r->stopping)
        break;
      slot = (r->first + r->ready) % r->count;
    }
    char *chunk = r->chunks + std::size_t{slot} * r->chunk_size;
    std::size_t have = 0;
    while (have < r->chunk_size && !s->ended) {
      if (pipe && !input_comes(r)) {
        stopped = true;
        break;
      }
      have += source_read(s, chunk + have, r->chunk_size - have);
      if (have > 0 && !source_ready(s))
        break; // what there is goes on now, rather than after a wait
    }
    const std::size_t memory = source_memory(s);
    std::lock_guard<std::mutex> held(r->lock);
    r->decoder_memory = memory;
    r->length[slot] = have;
    if (have > 0)
      ++r->ready;
    stopped = stopped || s->ended;
    r->finished = stopped;
    r->filled.notify_one();
  }
  std::lock_guard<std::mutex> held(r->lock);
  r->finished = true;
  r->filled.notify_one();
  return nullptr;
}

bool ring_start(ReadRing *r, ByteSource *source, unsigned count) {
  r->source = source;
  r->count = std::clamp(count, 1u, ring_chunks);
  r->chunk_size = ring_chunks * ring_chunk_size / r->count;
  r->chunks = static_cast<char *>(std::malloc(ring_chunks * ring_chunk_size));
  if (r->chunks != nullptr && pthread_create(&r->thread, nullptr, read_ahead, r) == 0)
    return true;
  std::free(r->chunks);
  r->chunks = nullptr;
  return false;
}

std::size_t ring_take(ReadRing *r, char *into, std::size_t room, bool *ended) {
  std::size_t given = 0;
  std::unique_lock<std::mutex> held(r->lock);
  r->filled.wait(held, [&] { return r->ready > 0 || r->finished; });
  while (given < room && r->ready > 0) {
    // The thread never writes a chunk that is ready, so it is copied without
    // the lock.
    const unsigned slot = r->first;
    const std::size_t from = r->taken, n = std::min(r->length[slot] - from, room - given);
    held.unlock();
    std::memcpy(into + given, r->chunks + std::size_t{slot} * r->chunk_size + from, n);
    held.lock();
    given += n;
    r->taken += n;
    if (r->taken == r->length[slot]) {
      r->first = (r->first + 1) % r->count;
      --r->ready;
      r->taken = 0;
      r->freed.notify_one();
    }
  }
  *ended = given == 0 && r->ready == 0 && r->finished;
  return given;
}

bool ring_ready(ReadRing *r) {
  std::lock_guard<std::mutex> held(r->lock);
  return r->ready > 0 || r->finished;
}

std::size_t ring_memory(ReadRing *r) {
  std::lock_guard<std::mutex> held(r->lock);
  return r->decoder_memory;
}

void ring_stop(ReadRing *r, bool abandon) {
  {
    std::lock_guard<std::mutex> held(r->lock);
    r->stopping = true;
    r->abandon = abandon;
  }
  r->freed.notify_one();
  pthread_join(r->thread, nullptr);
  std::free(r->chunks);
  r->chunks = nullptr;
}
