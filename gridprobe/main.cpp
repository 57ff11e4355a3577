// gridprobe: loads a single-surface grid file and prints the bilinearly
// interpolated z at the fixed point (2, 3.5).
#include "gridfile.h"
#include "lookup.h"

#include <cstdio>

int main(int argc, char **argv) {
  note_program_name(argv[0]);
  warn_if_arguments(argc, argv, "data.txt");
  double x = 2.0;
  double y = 3.5;
  if (load_grid() != -1) {
    warn_if_not_regular("0");
    if (warnings_said == 0)
      warn_if_outside(x, y);
    double ans = interpolate_at(x, y);
    std::printf("x:  %lf\ny:   %lf\nans:   %lf\n", x, y, ans);
  }
  // Takes the character left behind the file-name answer, normally its line
  // break, so the program ends at once instead of waiting.
  char c;
  if (std::scanf("%c", &c) != 1)
    c = '\0';
  release_grid();
  // 0, unless the result could not be written.
  return output_status();
}
