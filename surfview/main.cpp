// surfview: draws the two surfaces of a surface-pair grid file and their
// absolute difference as grey-shaded meshes in one GLUT window.
#include "viewer.h"

#include <GL/glut.h>
#include <cstdio>

int main(int argc, char **argv) {
  note_program_name(argv[0]);
  // Key echoes and size reports must reach a pipe or a file as they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  int x; // read and not used: the viewer waits here for one number
  if (std::scanf("%d", &x) != 1)
    x = 0;

  glutInit(&argc, argv);
  warn_if_arguments(argc, argv, "test.txt"); // what GLUT did not take
  glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
  glutInitWindowSize(1200, 800);
  glutCreateWindow("OpenGL example 9");
  init_gl();
  glutDisplayFunc(display);
  glutReshapeFunc(reshape);
  glutKeyboardFunc(keyboard);

  // Held for as long as the window lives: glutMainLoop does not return.
  static HeldGrid held;
  if (load_surface_pair(&held) == 1) {
    show_surfaces(&held.loaded);
    warn_if_outside_view(&held);
  }
  glutMainLoop();
  return 0;
}
