#include "viewer.h"

#include <GL/glut.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>

int init_gl() {
  glClearColor(1.0f, 1.0f, 1.0f, 1.5f);
  glClearDepth(1.0);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
  return 1;
}

void reshape(int width, int height) {
  if (height == 0)
    height = 1;
  glViewport(0, 0, width, height);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  gluPerspective(45.0, static_cast<double>(width) / height, 0.1f, 100.0);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
}

void keyboard(unsigned char key, int, int) {
  // The echo shows the two codes after the key's, modulo 256.
  std::printf("%c *** %c\n", key + 1, key + 2);
  if (key == 27 || key == 'q' || key == 'Q')
    std::exit(0);
}

float shade(float value) { return static_cast<float>(1.0 - static_cast<double>(value) / 256.0); }

void draw_height_panel(const SurfaceNode *positions, float (*panel_value)(std::int32_t k)) {
  // Two triangles per cell, split along the diagonal from (c+1, r) to (c, r+1).
  static const int corners[6][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 1}};
  for (std::int32_t r = 0; r + 1 < n_y; ++r) {
    for (std::int32_t c = 0; c + 1 < n_x; ++c) {
      glBegin(GL_TRIANGLES);
      for (const int *corner : corners) {
        std::int32_t k = (r + corner[1]) * n_x + (c + corner[0]);
        float g = shade(panel_value(k));
        glColor3f(g, g, g);
        glVertex3f(positions[k].x, positions[k].y, 0.0f);
      }
      glEnd();
    }
  }
}

static float height_a(std::int32_t k) { return surface_a[k].z; }
static float height_b(std::int32_t k) { return surface_b[k].z; }
static float height_difference(std::int32_t k) {
  return std::fabs(surface_a[k].z - surface_b[k].z);
}

void display() {
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glClearColor(1.0f, 1.0f, 1.0f, 1.0f); // for the next frame's clear
  glLoadIdentity();
  glTranslatef(0.0f, 0.0f, -25.0f);
  std::printf("n_x   %d\nn_y    %d\n", n_x, n_y);

  // The translations accumulate: the second panel sits 10 units left of the
  // first, the third 9 below the first and midway between the two.
  draw_height_panel(surface_a, height_a);
  glTranslatef(-10.0f, 0.0f, 0.0f);
  draw_height_panel(surface_b, height_b);
  glTranslatef(5.0f, -9.0f, 0.0f);
  draw_height_panel(surface_a, height_difference);
  glutSwapBuffers();
}
