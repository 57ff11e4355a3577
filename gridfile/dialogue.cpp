#include "gridfile.h"

#include "numscan.h"

// Reads one word from standard input as "%s" does (white space before it
// skipped, the character that ends it left unread), with no bound on its
// length. Returns false when input ends before a word starts.
static bool read_word(std::string *word) {
  int c;
  do
    c = std::getchar();
  while (c != EOF && is_scan_space(c));
  if (c == EOF)
    return false;
  while (c != EOF && !is_scan_space(c)) {
    word->push_back(static_cast<char>(c));
    c = std::getchar();
  }
  if (c != EOF)
    std::ungetc(c, stdin);
  return true;
}

FILE *open_data_file(const char *default_name, std::string *tried) {
  std::printf("For load from file data.txt input 0 or input filename\n");
  std::string s;
  if (!read_word(&s)) {
    std::printf("no file name given\n");
    return nullptr;
  }
  *tried = s[0] == '0' ? std::string(default_name) : s;
  FILE *f = std::fopen(tried->c_str(), "r");
  if (f == nullptr) {
    std::printf("%s file don't exist\n", tried->c_str());
    return nullptr;
  }
  std::printf("file open\n");
  return f;
}
