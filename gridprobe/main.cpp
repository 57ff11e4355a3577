// gridprobe: loads a single-surface grid file and prints the bilinearly
// interpolated z at the fixed point (2, 3.5).
#include "console.h"
#include "lookup.h"

#include <cstdio>

int main(int argc, char **argv) {
  note_program_name(argv[0]);
  warn_if_arguments(argc, argv, "data.txt");
  double x = 2.0;
  double y = 3.5;
  HeldGrid held;
  if (load_grid(&held) != -1) {
    const GridView g = grid_view(held.loaded);
    if (std::string note = irregularity(g, "0"); !note.empty())
      warn(&held, "%s", note.c_str());
    if (held.warnings == 0)
      if (std::string note = point_outside(g, x, y); !note.empty())
        warn(&held, "%s; 'gridsample %s X Y' gives z at any point", note.c_str(),
             held.name.c_str());
    double ans = interpolate_at(g, x, y);
    std::printf("x:  %lf\ny:   %lf\nans:   %lf\n", x, y, ans);
  }
  // Takes the character left behind the file-name answer, normally its line
  // break, so the program ends at once instead of waiting.
  char c;
  if (std::scanf("%c", &c) != 1)
    c = '\0';
  release_grid(&held);
  // 0, unless the result could not be written.
  return output_status();
}
