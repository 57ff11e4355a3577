#include "viewer.h"

#include <GL/glut.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>

// What the callbacks draw, as GLUT programs keep their state: they take no
// argument of ours.
static const LoadedGrid *shown = nullptr;

void show_surfaces(const LoadedGrid *g) { shown = g; }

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
    std::exit(output_status()); // 0, unless the console output could not be written
}

float shade(float value) { return static_cast<float>(1.0 - static_cast<double>(value) / 256.0); }

void draw_height_panel(const SurfaceNode *positions, float (*panel_value)(std::int32_t k)) {
  // Two triangles per cell, split along the diagonal from (c+1, r) to (c, r+1).
  static const int corners[6][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 1}};
  const std::int32_t n_x = shown != nullptr ? shown->nx : 0, n_y = shown != nullptr ? shown->ny : 0;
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

static float height_a(std::int32_t k) { return shown->a[k].z; }
static float height_b(std::int32_t k) { return shown->b[k].z; }
static float height_difference(std::int32_t k) { return std::fabs(shown->a[k].z - shown->b[k].z); }

void display() {
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glClearColor(1.0f, 1.0f, 1.0f, 1.0f); // for the next frame's clear
  glLoadIdentity();
  glTranslatef(0.0f, 0.0f, -25.0f);
  const LoadedGrid none;
  const LoadedGrid &g = shown != nullptr ? *shown : none;
  std::printf("n_x   %d\nn_y    %d\n", g.nx, g.ny);

  // The translations accumulate: the second panel sits 10 units left of the
  // first, the third 9 below the first and midway between the two.
  draw_height_panel(g.a, height_a);
  glTranslatef(-10.0f, 0.0f, 0.0f);
  draw_height_panel(g.b, height_b);
  glTranslatef(5.0f, -9.0f, 0.0f);
  draw_height_panel(g.a, height_difference);
  glutSwapBuffers();
}

void warn_if_outside_view(HeldGrid *held) {
  const SurfaceNode *a = held->loaded.a;
  const std::size_t nodes_read = held->loaded.nodes_read;
  if (a == nullptr || nodes_read == 0)
    return;
  float x0 = a[0].x, x1 = x0, y0 = a[0].y, y1 = y0;
  for (std::size_t k = 1; k < nodes_read; ++k) {
    x0 = std::fmin(x0, a[k].x);
    x1 = std::fmax(x1, a[k].x);
    y0 = std::fmin(y0, a[k].y);
    y1 = std::fmax(y1, a[k].y);
  }
  // What the projection shows of the plane 25 units away, in the first
  // window of 1200 x 800.
  const double half_height = 25 * std::tan(22.5 * M_PI / 180), half_width = half_height * 1.5;
  // Share of [a, b] inside [-half, half]; a span of no length counts whole or not at all.
  auto inside = [](double a, double b, double half) {
    double lo = std::fmax(a, -half), hi = std::fmin(b, half);
    if (b == a)
      return a >= -half && a <= half ? 1.0 : 0.0;
    return hi > lo ? (hi - lo) / (b - a) : 0.0;
  };
  const double offsets[3][2] = {{0, 0}, {-10, 0}, {-5, -9}};
  for (const auto &o : offsets) {
    double share =
        inside(x0 + o[0], x1 + o[0], half_width) * inside(y0 + o[1], y1 + o[1], half_height);
    if (!(share >= 0.5)) {
      warn(held,
           "the grid spans x from %g to %g and y from %g to %g, but the fixed view shows x from "
           "%.1f to %.1f and y from %.1f to %.1f of the first panel (the second is drawn 10 to "
           "the left, the third 5 left and 9 down): most of a panel lies outside the window",
           x0, x1, y0, y1, -half_width, half_width, -half_height, half_height);
      return;
    }
  }
}
