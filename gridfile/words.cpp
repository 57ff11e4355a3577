#include "words.h"

std::string quote_word(const char *word, const char *end) {
  std::string quote;
  for (const char *w = word; w != end && !is_scan_space(*w) && w - word < 40; ++w) {
    unsigned char c = static_cast<unsigned char>(*w);
    if (c >= 0x20 && c < 0x7f) {
      quote.push_back(static_cast<char>(c));
    } else {
      const char hex[] = "0123456789abcdef";
      quote += {'\\', 'x', hex[c >> 4], hex[c & 15]};
    }
  }
  return quote;
}

void note_failure(Progress *at, std::string quote, std::uint64_t newlines) {
  at->failed = true;
  at->word = std::move(quote);
  at->line = newlines + 1;
}
