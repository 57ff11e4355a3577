// twoparts: a regular file's text read in two parts on two threads, each
// part parsed straight into the values that are its place, with the result
// of one reading from start to end: from both ends where the header tells
// how many numbers the text holds, else counting the first part's words
// while it is parsed. Its door onto the text is the text buffer's reads at
// an offset (text_read_at, text_move_to, text_will_read), which nothing
// else in the reading uses: records.cpp asks it first on two threads, and
// reads on as usual where it declines, or again into other values where it
// puts the reading back.
#pragma once

#include "split.h"
#include "textbuffer.h"
#include "words.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Moves *at to the first white space in the text from there to `end`; false
// where there is none.
bool find_space(const TextBuffer *t, std::uint64_t *at, std::uint64_t end);

// A place the second part's thread counted the first part's words from:
// the words begun before it, and whether the byte before it is white space.
struct CountedTo {
  std::uint64_t at, words;
  bool after_space;
};

// Where the first part of a text read in two parts ends. Its thread parses
// it from the start while the second's counts its words, and the second
// chooses the cut where the two would have as much text left to parse: so
// neither waits for the other, however late it starts or fast it counts.
// The first takes its text buffer by buffer under the lock, and the cut
// falls past what it has taken, at `latest` at the latest. Where the second
// part is read first, its thread may take the end of the first part over,
// moving the cut back to a place it counted from.
struct PartCut {
  std::mutex lock;
  std::uint64_t at = 0;    // the cut, once chosen: white space, or `latest`
  std::uint64_t taken = 0; // how far the first part's thread may read
  std::uint64_t latest = 0;
  std::atomic<std::uint64_t> first_at{0}; // about where the first part is parsed
  // Of the second part's thread alone: where it counted from, in order.
  CountedTo *counted = nullptr;
  std::size_t counted_places = 0, counted_room = 0;
};

// Lets the first part's thread read up to n bytes from `at`, fewer where the
// cut comes first: how many, and in *to_cut whether they end at it.
std::uint64_t take_first_part(PartCut *c, std::uint64_t at, std::uint64_t n, bool *to_cut);

// The cut, chosen now if it is not yet: the first white space from `from`
// that lies past what the first part's thread has taken, so that it always
// has text left to take up to the cut.
std::uint64_t choose_cut(PartCut *c, const TextBuffer *t, std::uint64_t from);

// Where the second part's thread, done with its own, takes over the end of
// the first part, if at least `least` bytes of it are left: at the first
// white space from the first place it counted from beyond what the first
// part's thread has taken and half of what it has left. Moves the cut there,
// and gives the words before it.
bool hand_over_first_part_end(PartCut *c, const TextBuffer *t, std::uint64_t least,
                              std::uint64_t *at, std::uint64_t *words);

// What the first part's thread made of it: its values, words and line
// breaks, and whether it read all of it with a number a word, short of the
// limit.
struct FirstPart {
  std::uint64_t values = 0, words = 0, newlines = 0;
  bool whole = false;
};

// Reads the first part, or its end, into the values from `first` on, through
// buffer, of `size` bytes.
template <typename Sink>
FirstPart read_first_part(const TextBuffer *t, std::uint64_t from, PartCut *cut,
                          std::uint64_t first, std::uint64_t limit, const Sink &sink,
                          const ReadOptions &o, char *buffer, std::size_t size) {
  FirstPart part;
  std::size_t kept = 0; // the word cut at the end of the last read
  ValuesABuffer last;
  for (std::uint64_t at = from;;) {
    bool to_cut = false;
    const std::uint64_t wanted = take_first_part(cut, at, size - kept, &to_cut);
    const std::size_t got = text_read_at(t, at, buffer + kept, wanted);
    if (got == 0 || (o.stop != nullptr && o.stop->load(std::memory_order_relaxed)))
      break;
    to_cut = to_cut && got == wanted;
    at += got;
    const std::size_t have = kept + got;
    // Halfway through this buffer, on average, while the other thread looks.
    cut->first_at.store(at - have / 2, std::memory_order_relaxed);
    const std::size_t whole =
        to_cut ? have : static_cast<std::size_t>(whole_words_end(buffer, buffer + have) - buffer);
    if (whole == 0)
      break; // a word longer than the buffer
    // A value is placed only while the part holds as many words as values,
    // so that it never reaches the second part's nodes.
    const std::uint64_t words = part.words;
    std::uint64_t k = first + part.values;
    prepare_buffer(sink, last, k, whole, limit);
    const WordsRead r = parse_words<typename Sink::Real>(
        buffer, buffer + whole, limit - k, [&](typename Sink::Real v, std::uint64_t begun) {
          if (k - first < words + begun)
            sink.put(k, v);
          ++k;
        });
    last = {r.values, whole};
    part.values += r.values;
    part.words += r.words;
    part.newlines += r.newlines;
    if (r.failed_word != nullptr || first + part.values == limit || part.values != part.words)
      break;
    kept = have - whole;
    std::memmove(buffer, buffer + whole, kept);
    if (to_cut) {
      part.whole = kept == 0;
      break;
    }
  }
  return part;
}

// The reads of a text read in two parts, at most: small, so that the parts
// end close to where they should (and the places the count of the first
// part counted from are close together); the reading is no slower for them.
constexpr std::size_t part_read_size = std::size_t{256} << 10;
// The text asked of the file at once ahead of a thread reading it back.
constexpr std::uint64_t back_window = std::uint64_t{8} << 20;

// Counts the words of the text from `from` to the cut through buffer, of
// `size` bytes, choosing the cut as it goes; returns the cut, or 0 where the
// text could not all be read.
std::uint64_t count_to_cut(const TextBuffer *t, std::uint64_t from, std::uint64_t length,
                           PartCut *c, char *buffer, std::size_t size, std::uint64_t *words);

// Where the two threads of a text read from both ends are. The first reads
// it on from the start, the second back from the end, as far as they meet.
// Each takes its text, and the indices of its values, under the lock before
// it reads them: the first from `front` on and its indices from
// `front_index` up, the second before `back` and its indices down from
// `back_index`. So neither reads text nor writes a value the other has
// taken, whatever the file holds. The second takes text from white space
// past what the first has taken, and the first takes text up to `back`:
// every word is read whole by one of them.
struct BothEnds {
  std::mutex lock;
  std::uint64_t front = 0, back = 0;
  std::uint64_t front_index = 0, back_index = 0;
  // The words do not add up, or a word is not one number: both stop.
  bool off = false;
};

void stop_both(BothEnds *e);

// Parses the `words` words of [p, end) into the values from `index` on,
// where each is one number: false where one is not. Sets *rest to where the
// last number ends, and adds the line breaks to *newlines: those after it
// too, unless it is the last number wanted, where one reading stops.
template <typename Sink>
bool parse_word_a_number(const char *p, const char *end, std::uint64_t words, std::uint64_t index,
                         std::uint64_t limit, const Sink &sink, std::uint64_t *newlines,
                         const char **rest) {
  if (words != 0)
    sink.prepare(index, index + words);
  std::uint64_t k = index;
  const WordsRead r = parse_words<typename Sink::Real>(
      p, end, words, [&](typename Sink::Real v) { sink.put(k++, v); });
  // The last word read whole too: "1e+x" stops at its "x", after a number.
  if (r.failed_word != nullptr || r.values != words || r.words != words || r.inside != nullptr)
    return false;
  *rest = r.rest;
  *newlines += r.newlines;
  if (k != limit)
    *newlines += static_cast<std::uint64_t>(std::count(r.rest, end, '\n'));
  return true;
}

// What a thread made of its end: its line breaks, where the last number
// wanted ends if it read that one, and whether it read all of its end with
// a number a word. The first also tells how far it read so (where to read
// on from, the values and the line breaks before there).
struct EndRead {
  std::uint64_t newlines = 0, wanted_end = 0;
  bool whole = false;
  std::uint64_t clean_at = 0, clean_values = 0, clean_newlines = 0;
};

// The first thread: reads on from `from`, into the values from `first` on,
// through buffer, of `size` bytes.
template <typename Sink>
EndRead read_front(const TextBuffer *t, std::uint64_t from, BothEnds *e, std::uint64_t first,
                   std::uint64_t limit, const Sink &sink, const ReadOptions &o, char *buffer,
                   std::size_t size) {
  EndRead f;
  f.clean_at = from;
  std::size_t kept = 0; // the word cut at the end of the last read
  for (std::uint64_t at = from;;) {
    std::uint64_t wanted;
    bool to_back;
    {
      std::lock_guard<std::mutex> held(e->lock);
      if (e->off)
        break;
      wanted = std::min<std::uint64_t>(size - kept, e->back - at);
      e->front = at + wanted;
      to_back = e->front == e->back;
    }
    if ((o.stop != nullptr && o.stop->load(std::memory_order_relaxed)) ||
        text_read_at(t, at, buffer + kept, wanted) != wanted) {
      stop_both(e);
      break;
    }
    at += wanted;
    const std::size_t have = kept + wanted;
    const std::size_t whole =
        to_back ? have : static_cast<std::size_t>(whole_words_end(buffer, buffer + have) - buffer);
    const std::uint64_t words = whole == 0 ? 0 : count_words(buffer, buffer + whole);
    std::uint64_t index;
    {
      std::lock_guard<std::mutex> held(e->lock);
      // A word longer than the buffer, or more words than values wanted.
      e->off = e->off || whole == 0 || e->back_index - e->front_index < words;
      if (e->off)
        break;
      index = e->front_index;
      e->front_index += words;
    }
    const char *rest;
    if (!parse_word_a_number(buffer, buffer + whole, words, index, limit, sink, &f.newlines,
                             &rest)) {
      stop_both(e);
      break;
    }
    const std::uint64_t buffer_at = at - have;
    if (index + words == limit && words != 0)
      f.wanted_end = buffer_at + static_cast<std::uint64_t>(rest - buffer);
    f.clean_at = buffer_at + whole;
    f.clean_values = index + words - first;
    f.clean_newlines = f.newlines;
    kept = have - whole;
    std::memmove(buffer, buffer + whole, kept);
    if (to_back) {
      f.whole = true;
      break;
    }
  }
  return f;
}

// The second thread: reads back from the text's end, `length`, through
// buffer, of `size` bytes, into the values down from the limit. Each read
// is parsed from its first white space; the word cut there is read with
// the text before it.
template <typename Sink>
EndRead read_back(const TextBuffer *t, std::uint64_t length, BothEnds *e, std::uint64_t limit,
                  const Sink &sink, char *buffer, std::size_t size) {
  EndRead b;
  std::uint64_t asked = length; // the text from here on is asked for
  for (std::uint64_t end = length;;) {
    std::uint64_t front;
    {
      std::lock_guard<std::mutex> held(e->lock);
      if (e->off)
        return b;
      front = e->front;
    }
    // The first thread always has text left to take, however little.
    std::uint64_t from = std::max(end - std::min<std::uint64_t>(size, end), front + 1);
    if (from >= end)
      break;
    // Read back, the file has no readahead but what is asked for, a window
    // at a time, half a window before it is reached.
    if (from < asked + back_window / 2 && asked > front + 1) {
      const std::uint64_t lowest = std::max(asked - std::min(asked, back_window), front + 1);
      text_will_read(t, lowest, static_cast<std::size_t>(asked - lowest));
      asked = lowest;
    }
    const std::size_t got = static_cast<std::size_t>(end - from);
    if (text_read_at(t, from, buffer, got) != got) {
      stop_both(e);
      return b;
    }
    const char *space = skip_word(buffer, buffer + got);
    std::uint64_t words = count_words(space, buffer + got), index;
    {
      std::lock_guard<std::mutex> held(e->lock);
      if (e->off)
        return b;
      if (e->front + 1 > from + static_cast<std::uint64_t>(space - buffer)) {
        // The first thread took text past here meanwhile: from past that.
        if (e->front + 1 >= end)
          break;
        space = skip_word(buffer + (e->front + 1 - from), buffer + got);
        words = count_words(space, buffer + got);
      }
      // No white space: the first thread reads on to here (a word longer
      // than the buffer ends this end too).
      if (space == buffer + got)
        break;
      if (e->back_index - e->front_index < words) {
        e->off = true;
        return b;
      }
      e->back = from + static_cast<std::uint64_t>(space - buffer);
      e->back_index -= words;
      index = e->back_index;
    }
    const char *rest;
    if (!parse_word_a_number(space, buffer + got, words, index, limit, sink, &b.newlines, &rest)) {
      stop_both(e);
      return b;
    }
    if (index + words == limit && words != 0)
      b.wanted_end = from + static_cast<std::uint64_t>(rest - buffer);
    end = from + static_cast<std::uint64_t>(space - buffer);
  }
  b.whole = true;
  return b;
}

// Two threads read a regular file's text from both ends, where the header
// tells how many numbers it holds: the first on from here, the second back
// from the end, each parsing its text straight into the values that are
// its place, as far as they meet. Where the words add up to the numbers
// wanted, each a number, that is the reading: true. Otherwise what the
// second thread wrote is cleared and the text is read on as usual from
// where the first read with a number a word: false.
template <typename Sink>
bool read_from_both_ends(TextBuffer *t, std::uint64_t from, std::uint64_t length, ReadStop *at,
                         const Sink &sink, const ReadOptions &o) {
  ScanText *s = &t->text;
  const std::size_t size = std::min(part_read_size, o.buffer_size);
  // Both buffers are had here: the worker allocates nothing (as above).
  char *front_buffer = static_cast<char *>(std::malloc(size));
  char *back_buffer = static_cast<char *>(std::malloc(size));
  // Where the text cannot be moved in, it is not read so.
  if (front_buffer == nullptr || back_buffer == nullptr || !text_move_to(t, from)) {
    std::free(front_buffer);
    std::free(back_buffer);
    return false;
  }
  BothEnds e;
  e.front = from;
  e.back = length;
  e.front_index = at->numbers;
  e.back_index = at->limit;
  EndRead front, back;
  const auto read_an_end = [&](unsigned i) {
    if (i == 0)
      front = read_front(t, from, &e, at->numbers, at->limit, sink, o, front_buffer, size);
    else
      back = read_back(t, length, &e, at->limit, sink, back_buffer, size);
  };
  run_parts(2, read_an_end, true);
  std::free(front_buffer);
  std::free(back_buffer);
  if (!e.off && front.whole && back.whole && e.front_index == e.back_index) {
    at->numbers = at->limit;
    at->wanted_end_offset = back.wanted_end != 0 ? back.wanted_end : front.wanted_end;
    s->newlines += front.newlines + back.newlines;
    text_move_to(t, at->wanted_end_offset);
    return true;
  }
  for (std::uint64_t k = e.back_index; k < at->limit; ++k)
    sink.put(k, typename Sink::Real(0));
  if (text_move_to(t, front.clean_at)) {
    at->numbers += front.clean_values;
    if (at->numbers == at->limit)
      at->wanted_end_offset = front.wanted_end;
    s->newlines += front.clean_newlines;
    return false;
  }
  // A file that could be moved in and now cannot: what the first thread
  // placed is cleared too, and the text ends where the header did.
  for (std::uint64_t k = at->numbers; k < e.front_index; ++k)
    sink.put(k, typename Sink::Real(0));
  return true;
}

// Two threads read a regular file's text in two parts, each as one thread
// reads a whole file: the first from here to a cut near the middle of what
// is left, into its own buffer; the second from the cut to the end, through
// the text buffer, once it has counted the first part's words, from the
// index they give on. Neither waits for the other, and each writes to nodes
// of its own. Where the first part's words are not a number each (a word
// that holds several, one that holds none) or hold every number wanted,
// what the second wrote is cleared and the text is read on from the first
// part's start as usual: false, with the reading where it was. True where
// the two parts have read the records.
template <typename Sink, typename ReadOn>
bool read_counting_first_part(TextBuffer *t, std::uint64_t from, std::uint64_t length, ReadStop *at,
                              const Sink &sink, const ReadOptions &o, const ReadOn &read_on) {
  ScanText *s = &t->text;
  // At the latest, the cut falls at the first white space from three
  // quarters of what is left.
  PartCut cut;
  cut.taken = from;
  cut.first_at.store(from, std::memory_order_relaxed);
  cut.latest = from + (length - from) / 4 * 3;
  if (!find_space(t, &cut.latest, length))
    return false;
  // Every buffer is had here: the worker allocates nothing, which would
  // make it a malloc arena of its own under the process's memory lock, in
  // the way of the other thread's page faults. The places the count reads
  // from are a read a step, and one where it reaches the cut.
  const std::size_t count_size = std::min(part_read_size, o.buffer_size);
  cut.counted_room = static_cast<std::size_t>((cut.latest - from) / count_size + 2);
  cut.counted = static_cast<CountedTo *>(std::malloc(cut.counted_room * sizeof(CountedTo)));
  char *first_buffer = static_cast<char *>(std::malloc(o.buffer_size));
  char *count_buffer = static_cast<char *>(std::malloc(count_size));
  if (cut.counted == nullptr || first_buffer == nullptr || count_buffer == nullptr) {
    std::free(cut.counted);
    std::free(first_buffer);
    std::free(count_buffer);
    return false;
  }
  const std::uint64_t first = at->numbers, newlines = s->newlines;
  FirstPart part, end_part;    // the first part, and its end where handed over
  std::uint64_t words = 0;     // the first part's, as counted
  std::uint64_t end_words = 0; // the words before the end handed over
  bool moved = false, handed_over = false;
  ReadStop second = *at;
  ReadOptions one = o;
  one.threads = 1;
  const auto read_a_part = [&](unsigned i) {
    if (i == 0) {
      part = read_first_part(t, from, &cut, first, at->limit, sink, o, first_buffer, o.buffer_size);
      return;
    }
    const std::uint64_t end = count_to_cut(t, from, length, &cut, count_buffer, count_size, &words);
    moved = end != 0 && first + words < at->limit && text_move_to(t, end);
    if (!moved)
      return;
    second.numbers = first + words;
    read_on(t, &second, sink, one);
    std::uint64_t handed_at = 0;
    handed_over = hand_over_first_part_end(&cut, t, o.piece_size, &handed_at, &end_words);
    if (!handed_over)
      return;
    PartCut rest;
    rest.at = rest.latest = end;
    end_part = read_first_part(t, handed_at, &rest, first + end_words, at->limit, sink, o,
                               count_buffer, count_size);
  };
  run_parts(2, read_a_part, true);
  std::free(cut.counted);
  std::free(first_buffer);
  std::free(count_buffer);
  const bool ends_whole = !handed_over || (end_part.whole && end_part.values == words - end_words);
  if (part.whole && moved && part.values == (handed_over ? end_words : words) && ends_whole) {
    *at = second;
    const std::uint64_t part_newlines = part.newlines + end_part.newlines;
    at->line += at->stopped_at_word ? part_newlines : 0;
    s->newlines += part_newlines;
    return true;
  }
  // Read again from the first part's start, as one reading would, once
  // what the second part's thread placed is cleared.
  if (!moved)
    return false;
  for (std::uint64_t k = first + (handed_over ? end_words : words); k < second.numbers; ++k)
    sink.put(k, typename Sink::Real(0));
  s->newlines = newlines;
  if (text_move_to(t, from))
    return false;
  // A file that could be moved in and now cannot: what the first part
  // placed is cleared too, and the text ends where the header did.
  for (std::uint64_t k = first; k < first + words; ++k)
    sink.put(k, typename Sink::Real(0));
  return true;
}

// On two threads, a regular file's text is read in two parts, one a
// thread: from both ends where the header tells how many numbers the text
// holds, else counting the first part's words, the second part read on by
// read_on(t, at, sink, options) as one thread reads. True where that was the
// reading; false where it goes on as usual.
template <typename Sink, typename ReadOn>
bool read_in_two_parts(TextBuffer *t, ReadStop *at, const Sink &sink, const ReadOptions &o,
                       const ReadOn &read_on) {
  if (o.threads != 2 || o.two_parts_from == 0 || !text_from_regular_file(t) ||
      at->stopped_at_word || at->numbers >= at->limit)
    return false;
  const std::uint64_t from = text_offset(t, t->text.p), length = text_length_at_open(t);
  if (length < o.two_parts_from || length <= from)
    return false;
  return o.count_is_most ? read_counting_first_part(t, from, length, at, sink, o, read_on)
                         : read_from_both_ends(t, from, length, at, sink, o);
}

// What read_in_two_parts_or_back came to: declined (the text read on as
// usual from where it was), read, or put back where it began because a part
// placed what the sink could not keep; stuck where the text could not be
// moved back there, so that nothing more can be read.
enum class PartsRead { declined, read, put_back, stuck };

// read_in_two_parts for a sink that may have to give up on what it was
// given, as gone_off() tells after the reading: the reading is then put back
// where it began, its line breaks and the text's place too, for the text to
// be read again into another sink.
template <typename Sink, typename ReadOn, typename GoneOff>
PartsRead read_in_two_parts_or_back(TextBuffer *t, ReadStop *at, const Sink &sink,
                                    const ReadOptions &o, const ReadOn &read_on,
                                    const GoneOff &gone_off) {
  const ReadStop before = *at;
  const std::uint64_t from = text_offset(t, t->text.p), newlines = t->text.newlines;
  const bool read = read_in_two_parts(t, at, sink, o, read_on);
  if (!gone_off())
    return read ? PartsRead::read : PartsRead::declined;
  *at = before;
  t->text.newlines = newlines;
  return text_move_to(t, from) ? PartsRead::put_back : PartsRead::stuck;
}
