/*
 * Settles, under one lock, where the text of one thread ends and that of another begins. The
 * counting loop runs ahead of the parsing thread, noting its place and word total before a read,
 * and fixes the cut once the text behind it balances the text ahead. The parsing thread claims
 * text before reading it, so a cut falls only past what is claimed. Taking over the end of the
 * first part searches the noted places, so the counting must be done by then.
 */
#include "twoparts.h"

bool find_space(const TextBuffer *t, std::uint64_t *at, std::uint64_t end) {
  char look[4096];
  while (*at < end) {
    const std::size_t got =
        text_read_at(t, *at, look, std::min<std::uint64_t>(sizeof look, end - *at));
    if (got == 0)
      return false;
    const char *space = skip_word(look, look + got);
    *at += static_cast<std::uint64_t>(space - look);
    if (space != look + got)
      return true;
  }
  return false;
}

std::uint64_t take_first_part(PartCut *c, std::uint64_t at, std::uint64_t n, bool *to_cut) {
  std::lock_guard<std::mutex> held(c->lock);
  // With latest 900, a claim of 256 bytes at 800 fixes the cut at 900 and is trimmed to 100.
  if (c->at == 0 && at + n >= c->latest)
    c->at = c->latest;
  if (c->at != 0)
    n = std::min(n, c->at - at);
  c->taken = at + n;
  *to_cut = c->at != 0 && at + n == c->at;
  return n;
}

std::uint64_t choose_cut(PartCut *c, const TextBuffer *t, std::uint64_t from) {
  std::lock_guard<std::mutex> held(c->lock);
  if (c->at == 0) {
    // A cut at `taken` itself would leave the first thread an empty read, which it takes for a
    // failure.
    std::uint64_t space = std::max(from, c->taken + 1);
    c->at = find_space(t, &space, c->latest) ? space : c->latest;
  }
  return c->at;
}

bool hand_over_first_part_end(PartCut *c, const TextBuffer *t, std::uint64_t least,
                              std::uint64_t *at, std::uint64_t *words) {
  std::lock_guard<std::mutex> held(c->lock);
  // The min keeps the subtraction below from wrapping. With parsing at 400 and the cut at 1000,
  // the search starts no earlier than 700.
  const std::uint64_t first_at = std::min(c->first_at.load(std::memory_order_relaxed), c->at);
  const std::uint64_t from = std::max(c->taken + 1, first_at + (c->at - first_at) / 2);
  const CountedTo *begin = c->counted, *end = begin + c->counted_places;
  const CountedTo *place = std::lower_bound(
      begin, end, from, [](const CountedTo &k, std::uint64_t a) { return k.at < a; });
  std::uint64_t space = place != end ? place->at : 0;
  if (place == end || !find_space(t, &space, c->at) || c->at - space < least)
    return false;
  // Between the place and the white space, only a word begun at the place.
  *words = place->words + (place->after_space && space > place->at);
  *at = c->at = space;
  return true;
}

void stop_both(BothEnds *e) {
  std::lock_guard<std::mutex> held(e->lock);
  e->off = true;
}

std::uint64_t count_to_cut(const TextBuffer *t, std::uint64_t from, std::uint64_t length,
                           PartCut *c, char *buffer, std::size_t size, std::uint64_t *words) {
  bool after_space = true;
  std::uint64_t cut = 0;
  *words = 0;
  for (std::uint64_t at = from;;) {
    // Cut here, the first part's thread would have the text from where it
    // is to here to parse, and this one the rest.
    const std::uint64_t first_at = c->first_at.load(std::memory_order_relaxed);
    // With length 1000 and parsing at 200, the cut is chosen from 600 on: 400 bytes on either
    // side.
    if (cut == 0 && (at >= c->latest || (at >= first_at && at - first_at >= length - at)))
      cut = choose_cut(c, t, at);
    const std::uint64_t end = cut != 0 ? cut : c->latest;
    if (at == end)
      break;
    if (c->counted_places < c->counted_room)
      c->counted[c->counted_places++] = {at, *words, after_space};
    const std::size_t got = text_read_at(t, at, buffer, std::min<std::uint64_t>(size, end - at));
    if (got == 0) {
      // 0 tells the caller that the word total is incomplete.
      cut = 0;
      break;
    }
    // A word cut between two reads is counted in the first.
    *words += count_words(buffer, buffer + got) - (!after_space && !is_scan_space(buffer[0]));
    after_space = is_scan_space(buffer[got - 1]);
    at += got;
  }
  return cut;
}
