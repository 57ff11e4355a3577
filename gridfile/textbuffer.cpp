#include "textbuffer.h"

#include "budget.h"
#include "readring.h"
#include "source.h"
#include "words.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

// What the buffer reads from: the source, which it alone reads (or, while a
// reading thread runs, that thread alone), and the chunk reads of a regular
// file under way.
struct TextInput {
  ByteSource source;
  RawChunks chunks;
};

static bool more_text(ScanText *text) {
  return text_refill(static_cast<TextBuffer *>(text->owner));
}

// Written without a branch, so that the compiler does it many bytes at a
// time.
static void blank_separators(char *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    p[i] = c == ',' || c == ';' ? ' ' : c;
  }
}

bool open_text(TextBuffer *t, ByteSource &&source, std::size_t capacity) {
  t->input = new (std::nothrow) TextInput{std::move(source), {}};
  if (t->input == nullptr)
    close_source(&source);
  source = ByteSource{};
  t->ended = t->input == nullptr || t->input->source.ended;
  t->data = t->input != nullptr ? static_cast<char *>(std::malloc(capacity)) : nullptr;
  t->text = {t->data, t->data, more_text, 0, t};
  t->capacity = capacity;
  t->fill_to = capacity;
  t->as_it_comes = false;
  t->commas_separate = false;
  t->spare = nullptr;
  t->ahead = t->ahead_in_chunks = false;
  t->ahead_length = 0;
  t->ring = nullptr;
  t->read_on_thread = false;
  t->read_on_below = 0;
  t->data_from = t->spare_from = 0;
  return t->data != nullptr;
}

bool open_text(TextBuffer *t, int fd, std::size_t capacity) {
  ByteSource plain;
  open_plain_source(&plain, fd);
  return open_text(t, std::move(plain), capacity);
}

// Ends the reading thread, which leaves the source to this buffer again.
static void stop_ring(TextBuffer *t, bool abandon) {
  ring_stop(t->ring, abandon);
  delete t->ring;
  t->ring = nullptr;
  t->ended = t->input->source.ended;
}

void close_text(TextBuffer *t) {
  if (t->ring != nullptr)
    stop_ring(t, true);
  std::free(t->data);
  std::free(t->spare);
  t->data = t->spare = nullptr;
  if (t->input != nullptr)
    close_source(&t->input->source);
  delete t->input;
  t->input = nullptr;
}

void limit_text(TextBuffer *t, std::size_t capacity) {
  if (capacity >= t->capacity || static_cast<std::size_t>(t->text.end - t->data) > capacity)
    return;
  t->capacity = capacity;
  t->fill_to = std::min(t->fill_to, capacity);
}

// What came into [into + from, into + have) is made text: commas blanked
// where they separate, and a word that damage ended dropped, as it is no
// word of the text: it may be the start of a longer number, and the reading
// stops before it. Returns the length of the text there now.
static std::size_t came_in(TextBuffer *t, char *into, std::size_t from, std::size_t have) {
  if (t->commas_separate)
    blank_separators(into + from, have - from);
  if (t->ended && t->input->source.damage.cut) {
    have = static_cast<std::size_t>(whole_words_end(into, into + have) - into);
    t->input->source.damage.cut = false;
  }
  return have;
}

// Where the text is a stream read in order, reads it on a thread of its own
// from now on; if no thread can be had, on this one.
static void start_ring(TextBuffer *t) {
  if (t->ring != nullptr || t->as_it_comes || t->input->source.regular || t->ended ||
      source_decodes_ahead(&t->input->source))
    return;
  // A buffer of the largest size takes the ring's memory in four chunks of
  // 2 MB, a smaller one in eight of 1 MB. Measured on 15 cores, 4000^2
  // nodes, 15 paired runs: BGZF loaded in 0.85 to 0.88 the time with the
  // larger chunks, gzip and zstd in the same; on two cores the larger ones
  // cost gzip 1.06.
  t->ring = new ReadRing;
  if (!ring_start(t->ring, &t->input->source, t->capacity >= text_buffer_size ? 4 : ring_chunks)) {
    delete t->ring;
    t->ring = nullptr;
  }
}

// The next text into [into, into + room): from the reading thread where
// there is one, which gives the source back once the text has ended, else
// from the source. Waits for some where none is ready.
static std::size_t take(TextBuffer *t, char *into, std::size_t room) {
  if (t->ring == nullptr) {
    const std::size_t n = source_read(&t->input->source, into, room);
    t->ended = t->input->source.ended;
    return n;
  }
  bool ended;
  std::size_t n = ring_take(t->ring, into, room, &ended);
  if (ended)
    stop_ring(t, false);
  return n;
}

static bool text_ready(TextBuffer *t) {
  return t->ring != nullptr ? ring_ready(t->ring) : source_ready(&t->input->source);
}

bool text_input_ready(TextBuffer *t) { return t->ended || text_ready(t); }

bool text_decodes_ahead(const TextBuffer *t) {
  return t->ring == nullptr && source_decodes_ahead(&t->input->source);
}

bool text_from_regular_file(const TextBuffer *t) { return t->input->source.regular; }

std::uint64_t text_length_at_open(const TextBuffer *t) {
  const ByteSource &s = t->input->source;
  const off_t size = source_file_size(&s);
  return s.regular && size > s.text_base ? static_cast<std::uint64_t>(size - s.text_base) : 0;
}

std::size_t text_read_at(const TextBuffer *t, std::uint64_t at, char *into, std::size_t n) {
  const std::size_t got = source_read_at(&t->input->source, into, n, at);
  if (t->commas_separate)
    blank_separators(into, got);
  return got;
}

void text_will_read(const TextBuffer *t, std::uint64_t at, std::size_t n) {
  source_will_read(&t->input->source, at, n);
}

bool text_move_to(TextBuffer *t, std::uint64_t at) {
  if (t->ahead || !source_move_to(&t->input->source, at))
    return false;
  t->ended = false;
  t->data_from = at;
  t->text.p = t->text.end = t->data;
  return true;
}

TextSourceState text_source_state(const TextBuffer *t) {
  const ByteSource &s = t->input->source;
  if (t->ring != nullptr)
    return {0, Damage{}, s.looks_like, s.raster};
  return {source_error(&s), s.damage, s.looks_like, s.raster};
}

// Reads into [into + have, into + fill_to) until it is full or the text
// ends; as it comes, once; from a reading thread, what it has read, once
// there is some. Returns the length of the text there now.
static std::size_t read_in_order(TextBuffer *t, char *into, std::size_t have) {
  if (t->read_on_thread)
    start_ring(t);
  const std::size_t from = have;
  // A stream gives what it has once more would mean waiting: the records
  // wanted may all be there, and its writer may wait for their answer.
  while (!t->ended && have < t->fill_to) {
    have += take(t, into + have, t->fill_to - have);
    if (t->as_it_comes || (!t->input->source.regular && have >= t->read_on_below && !text_ready(t)))
      break;
  }
  t->fill_to = t->capacity;
  return came_in(t, into, from, have);
}

// Reads what the source has ready into [into + have, into + room), without
// waiting; returns the length of the text there now.
static std::size_t read_ready_into(TextBuffer *t, char *into, std::size_t have, std::size_t room) {
  const std::size_t from = have;
  while (!t->ended && have < room && text_ready(t))
    have += take(t, into + have, room - have);
  return came_in(t, into, from, have);
}

bool text_refill(TextBuffer *t) {
  if (t->ended)
    return false;
  std::size_t left = static_cast<std::size_t>(t->text.end - t->text.p);
  t->data_from = text_offset(t, t->text.p);
  std::memmove(t->data, t->text.p, left);
  std::size_t n = read_in_order(t, t->data, left);
  t->text.p = t->data;
  t->text.end = t->data + n;
  return n > left;
}

void text_read_ready(TextBuffer *t) {
  if (t->ended || !text_ready(t))
    return; // nothing has come: the text stays where it is
  // The unused text moves to the front only when little room is left behind
  // it, so that a caller asking again and again moves it seldom.
  if (t->capacity - static_cast<std::size_t>(t->text.end - t->data) < t->capacity / 2) {
    std::size_t left = static_cast<std::size_t>(t->text.end - t->text.p);
    t->data_from = text_offset(t, t->text.p);
    std::memmove(t->data, t->text.p, left);
    t->text.p = t->data;
    t->text.end = t->data + left;
  }
  std::size_t held = static_cast<std::size_t>(t->text.end - t->data);
  t->text.end = t->data + read_ready_into(t, t->data, held, t->capacity);
}

const char *text_whole_words_end(const TextBuffer *t, std::size_t most) {
  const ScanText *s = &t->text;
  const std::size_t at_hand = static_cast<std::size_t>(s->end - s->p);
  if (t->ended && at_hand <= most)
    return s->end;
  return whole_words_end(s->p, s->p + std::min(at_hand, most));
}

bool text_begin_read_ahead(TextBuffer *t, const char *keep, bool ready_only) {
  const std::size_t kept = static_cast<std::size_t>(t->text.end - keep);
  if (t->ended || kept >= t->capacity)
    return false;
  if (t->spare == nullptr)
    t->spare = static_cast<char *>(std::malloc(t->capacity));
  if (t->spare == nullptr)
    return false;
  std::memcpy(t->spare, keep, kept);
  t->spare_from = text_offset(t, keep);
  t->ahead = true;
  t->ahead_length = kept;
  t->ahead_in_chunks =
      !ready_only && !t->as_it_comes &&
      source_plan_chunks(&t->input->source, t->spare + kept, t->capacity - kept, &t->input->chunks);
  t->ahead_ready_only = ready_only;
  return true;
}

unsigned text_read_ahead_jobs(const TextBuffer *t) {
  return t->ahead && t->ahead_in_chunks ? source_chunk_count(t->input->chunks) : 0;
}

void text_read_ahead_job(TextBuffer *t, unsigned i) {
  char *start;
  std::size_t got = source_read_chunk(&t->input->chunks, i, &start);
  if (t->commas_separate)
    blank_separators(start, got);
}

void text_read_ahead_in_order(TextBuffer *t) {
  if (!t->ahead || t->ahead_in_chunks)
    return;
  t->ahead_length = t->ahead_ready_only ? read_ready_into(t, t->spare, t->ahead_length, t->capacity)
                                        : read_in_order(t, t->spare, t->ahead_length);
}

void text_finish_read_ahead(TextBuffer *t) {
  if (!t->ahead)
    return;
  if (t->ahead_in_chunks) {
    t->ahead_length += source_chunks_done(&t->input->source, t->input->chunks);
    t->ended = t->input->source.ended;
  }
  std::swap(t->data, t->spare);
  std::swap(t->data_from, t->spare_from);
  t->text.p = t->data;
  t->text.end = t->data + t->ahead_length;
  t->ahead = false;
}

std::size_t text_source_memory(TextBuffer *t) {
  return t->ring != nullptr ? ring_memory(t->ring) : source_memory(&t->input->source);
}

void text_finish_stream(TextBuffer *t, std::uint64_t wanted_end, std::size_t most) {
  // The reading thread ends once its read under way is done; a pipe's read,
  // which may wait on a silent writer, is abandoned.
  if (t->ring != nullptr)
    stop_ring(t, !source_file_is_regular(&t->input->source));
  source_finish_stream(&t->input->source, t->data, t->capacity, wanted_end, wanted_end + most);
  t->ended = t->input->source.ended;
}

const char *text_whole_word(TextBuffer *t) {
  ScanText *s = &t->text;
  const char *w = s->p;
  while (w == s->end || !is_scan_space(*w)) {
    if (w == s->end) {
      if (t->ended || (s->p == t->data && s->end == t->data + t->capacity))
        break;
      std::size_t done = static_cast<std::size_t>(w - s->p);
      text_refill(t);
      w = std::min(s->p + done, s->end); // less where damage cut the word
      continue;
    }
    ++w;
  }
  return w;
}

void text_skip_byte_order_mark(TextBuffer *t) {
  ScanText *s = &t->text;
  while (s->end - s->p < 3 && text_refill(t)) {
  }
  if (s->end - s->p >= 3 && std::memcmp(s->p, "\xef\xbb\xbf", 3) == 0)
    s->p += 3;
}

std::string text_skip_names_line(TextBuffer *t, bool *too_long) {
  ScanText *s = &t->text;
  *too_long = false;
  text_skip_byte_order_mark(t);
  // The white space before the first word is passed over, as any reading
  // would pass it over.
  text_skip_space(t);
  const char *e = text_whole_word(t);
  double v;
  if (s->p == e || scan_double(s->p, e, &v) == e)
    return "";
  std::string quote = quote_line(s->p, s->end);
  // On to the end of the line, as long as a line of names may be.
  for (std::size_t passed = 0;;) {
    const std::size_t at_hand = static_cast<std::size_t>(s->end - s->p);
    const char *nl = static_cast<const char *>(std::memchr(s->p, '\n', at_hand));
    if (nl != nullptr && passed + static_cast<std::size_t>(nl - s->p) <= longest_names_line) {
      s->p = nl + 1;
      s->newlines += 1;
      break;
    }
    passed += at_hand;
    s->p = s->end;
    if (passed > longest_names_line) {
      *too_long = true;
      break;
    }
    if (!text_refill(t))
      break;
  }
  return quote;
}
