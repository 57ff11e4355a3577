#include "fscanf_reader.h"

static long long node_count(int nx, int ny) {
  return nx >= 1 && ny >= 1 ? static_cast<long long>(nx) * ny : 0;
}

namespace {

// Reads the header and then numbers one at a time, each as "%lf" or "%f"
// reads it, with its value passed through correctly_rounded on its text.
struct Numbers {
  FILE *f;
  const std::string *text;
  long at = 0; // the offset in text that f has reached
};

bool read_header(Numbers *in, int *nx, int *ny) {
  int consumed = 0;
  if (std::fscanf(in->f, "%d%d%n", nx, ny, &consumed) != 2)
    return false;
  in->at = consumed;
  return true;
}

// format is " %n%lf%n" or " %n%f%n", to match Real.
template <typename Real> bool read_value(Numbers *in, Real *v, const char *format) {
  int from = 0, to = 0;
  if (std::fscanf(in->f, format, &from, v, &to) != 1)
    return false;
  const char *p = in->text->data();
  *v = correctly_rounded(p + in->at + from, p + in->at + to, *v);
  in->at += to;
  return true;
}

bool read_value(Numbers *in, double *v) { return read_value(in, v, " %n%lf%n"); }
bool read_value(Numbers *in, float *v) { return read_value(in, v, " %n%f%n"); }

} // namespace

bool scanf_read_grid(FILE *f, ScanfGrid *g, const std::string *text) {
  if (text != nullptr) {
    Numbers in{f, text};
    if (!read_header(&in, &g->nx, &g->ny))
      return false;
    long long count = node_count(g->nx, g->ny);
    double x, y, z;
    for (long long k = 0;
         k < count && read_value(&in, &x) && read_value(&in, &y) && read_value(&in, &z); ++k)
      g->nodes.emplace_back(x, y, z);
    return true;
  }
  if (std::fscanf(f, "%d%d", &g->nx, &g->ny) != 2)
    return false;
  long long count = node_count(g->nx, g->ny);
  double x, y, z;
  for (long long k = 0; k < count && std::fscanf(f, "%lf%lf%lf", &x, &y, &z) == 3; ++k)
    g->nodes.emplace_back(x, y, z);
  return true;
}

bool scanf_read_pair(FILE *f, ScanfPair *g, const std::string *text) {
  if (text != nullptr) {
    Numbers in{f, text};
    if (!read_header(&in, &g->nx, &g->ny))
      return false;
    long long count = node_count(g->nx, g->ny);
    float x, y, za, zb;
    for (long long k = 0; k < count && read_value(&in, &x) && read_value(&in, &y) &&
                          read_value(&in, &za) && read_value(&in, &zb);
         ++k) {
      g->a.emplace_back(x, y, za);
      g->b.emplace_back(x, y, zb);
    }
    return true;
  }
  if (std::fscanf(f, "%d%d", &g->nx, &g->ny) != 2)
    return false;
  long long count = node_count(g->nx, g->ny);
  float x, y, za, zb;
  for (long long k = 0; k < count && std::fscanf(f, "%f%f%f%f", &x, &y, &za, &zb) == 4; ++k) {
    g->a.emplace_back(x, y, za);
    g->b.emplace_back(x, y, zb);
  }
  return true;
}
