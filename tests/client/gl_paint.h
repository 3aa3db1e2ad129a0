// The pictures the client tests draw. Only calls that desktop GL and OpenGL ES 2 share, so the
// same code draws into GLX and EGL contexts.
#pragma once

namespace mivo::test {

// Paints the framebuffer bound for drawing black, then the rectangle whose lower-left corner is
// (x, y) in GL's bottom-up coordinates as four flat quadrants: seen top-down, red top left,
// green top right, blue bottom left, white bottom right (the layout of quadrants()). Scissored
// clears only, so it draws alike in core, compatibility and OpenGL ES contexts.
void drawQuadrants(int x, int y, int width, int height);
void clearTo(float r, float g, float b);

}  // namespace mivo::test
