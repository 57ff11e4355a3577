#include "textbuffer.h"

#include "words.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

void ask_for_huge_pages(void *block, std::size_t size) {
  const std::uintptr_t huge = std::uintptr_t{2} << 20;
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
  std::uintptr_t first = (start + huge - 1) & ~(huge - 1), last = (start + size) & ~(huge - 1);
  if (last > first && last - first >= 2 * huge)
    madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

static bool more_text(ScanText *text) { return refill(reinterpret_cast<TextBuffer *>(text)); }

bool open_text(TextBuffer *t, const ByteSource &source, std::size_t capacity) {
  t->source = source;
  t->data = static_cast<char *>(std::malloc(capacity));
  t->text = {t->data, t->data, more_text, 0};
  t->capacity = capacity;
  t->fill_to = capacity;
  t->as_it_comes = false;
  t->before_wait = nullptr;
  t->commas_separate = false;
  return t->data != nullptr;
}

bool open_text(TextBuffer *t, int fd, std::size_t capacity) {
  ByteSource plain;
  open_plain_source(&plain, fd);
  return open_text(t, plain, capacity);
}

void close_text(TextBuffer *t) {
  std::free(t->data);
  t->data = nullptr;
  close_source(&t->source);
}

void limit_text(TextBuffer *t, std::size_t capacity) {
  if (capacity >= t->capacity || static_cast<std::size_t>(t->text.end - t->data) > capacity)
    return;
  t->capacity = capacity;
  t->fill_to = std::min(t->fill_to, capacity);
}

std::size_t read_more(TextBuffer *t, char *into, std::size_t have) {
  if (t->as_it_comes && !source_ready(&t->source)) {
    if (t->before_wait != nullptr)
      t->before_wait();
    std::fflush(stdout);
  }
  const std::size_t from = have;
  while (!t->source.ended && have < t->fill_to) {
    have += source_read(&t->source, into + have, t->fill_to - have);
    if (t->as_it_comes)
      break;
  }
  if (t->commas_separate)
    blank_separators(into + from, have - from);
  t->fill_to = t->capacity;
  // A word that damage ended is no word of the text: it may be the start of
  // a longer number. It is dropped, and the reading stops before it.
  if (t->source.ended && t->source.cut) {
    while (have > 0 && !is_scan_space(into[have - 1]))
      --have;
    t->source.cut = false;
  }
  return have;
}

bool refill(TextBuffer *t) {
  if (t->source.ended)
    return false;
  std::size_t left = static_cast<std::size_t>(t->text.end - t->text.p);
  std::memmove(t->data, t->text.p, left);
  std::size_t n = read_more(t, t->data, left);
  t->text.p = t->data;
  t->text.end = t->data + n;
  return n > left;
}

std::size_t read_ready_into(TextBuffer *t, char *into, std::size_t room) {
  std::size_t got = 0;
  while (!t->source.ended && got < room && source_ready(&t->source))
    got += source_read(&t->source, into + got, room - got);
  if (t->commas_separate)
    blank_separators(into, got);
  return got;
}

void read_ready(TextBuffer *t) {
  if (t->source.ended || !source_ready(&t->source))
    return; // nothing has come: the text stays where it is
  // The unused text moves to the front only when little room is left behind
  // it, so that a caller asking again and again moves it seldom.
  char *limit = t->data + t->capacity;
  if (static_cast<std::size_t>(limit - t->text.end) < t->capacity / 2) {
    std::size_t left = static_cast<std::size_t>(t->text.end - t->text.p);
    std::memmove(t->data, t->text.p, left);
    t->text.p = t->data;
    t->text.end = t->data + left;
  }
  char *behind = t->data + (t->text.end - t->data);
  t->text.end += read_ready_into(t, behind, static_cast<std::size_t>(limit - behind));
}

const char *whole_word(TextBuffer *t) {
  ScanText *s = &t->text;
  const char *w = s->p;
  while (w == s->end || !is_scan_space(*w)) {
    if (w == s->end) {
      if (t->source.ended || (s->p == t->data && s->end == t->data + t->capacity))
        break;
      std::size_t done = static_cast<std::size_t>(w - s->p);
      refill(t);
      w = std::min(s->p + done, s->end); // less where damage cut the word
      continue;
    }
    ++w;
  }
  return w;
}

std::string skip_names_line(TextBuffer *t) {
  ScanText *s = &t->text;
  // The white space before the first word is passed over, as any reading
  // would pass it over.
  for (;;) {
    while (s->p != s->end && is_scan_space(*s->p))
      s->newlines += *s->p++ == '\n';
    if (s->p != s->end || !refill(t))
      break;
  }
  const char *e = whole_word(t);
  double v;
  if (s->p == e || scan_double(s->p, e, &v) == e)
    return "";
  std::string quote = quote_line(s->p, s->end);
  // On to the end of the line, however long.
  for (;;) {
    const char *nl =
        static_cast<const char *>(std::memchr(s->p, '\n', static_cast<std::size_t>(s->end - s->p)));
    if (nl != nullptr) {
      s->p = nl + 1;
      s->newlines += 1;
      break;
    }
    s->p = s->end;
    if (!refill(t))
      break;
  }
  return quote;
}
