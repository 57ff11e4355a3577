// viewer: surfview's window state and GLUT callbacks, kept apart from its
// main so that the tests can link them against a recording stand-in for GL,
// GLU and GLUT.
#pragma once

#include "console.h"

#include <cstdint>

// One-time OpenGL state of the window: white clear colour, depth test with
// GL_LEQUAL. Needs the window's context current. Returns 1.
int init_gl();

// The surfaces the callbacks draw from now on: a grid loaded as a surface
// pair, which the caller keeps while the window lives; null for none.
void show_surfaces(const LoadedGrid *g);

// GLUT callbacks.
void reshape(int width, int height);
void keyboard(unsigned char key, int x, int y);
void display();

// Grey level of a panel value: white at 0, black at 256, not clamped.
float shade(float value);

// Draws the grid as two triangles per cell through the nodes of positions at
// z = 0, each vertex grey by panel_value of its node index.
void draw_height_panel(const SurfaceNode *positions, float (*panel_value)(std::int32_t k));

// Says on standard error when most of a panel of the held grid lies outside
// the initial window: the camera is fixed and shows about 31 x 21 units of
// the first panel's plane, the second panel 10 units left, the third 5 left
// and 9 below.
void warn_if_outside_view(HeldGrid *held);
