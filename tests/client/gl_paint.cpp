#include "gl_paint.h"

#include <GL/gl.h>

namespace mivo::test {

void clearTo(float r, float g, float b) {
    glDisable(GL_SCISSOR_TEST);
    glClearColor(r, g, b, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

void drawQuadrants(int x, int y, int width, int height) {
    clearTo(0, 0, 0);
    glEnable(GL_SCISSOR_TEST);
    const int halfW = width / 2, halfH = height / 2;
    struct Quad {
        int x, y, w, h;
        float r, g, b;
    };
    // GL's y grows upwards: the lower half on screen comes first.
    const Quad quads[] = {
        {x, y, halfW, halfH, 0, 0, 1},                                   // bottom left: blue
        {x + halfW, y, width - halfW, halfH, 1, 1, 1},                   // bottom right: white
        {x, y + halfH, halfW, height - halfH, 1, 0, 0},                  // top left: red
        {x + halfW, y + halfH, width - halfW, height - halfH, 0, 1, 0},  // top right: green
    };
    for (const Quad &q : quads) {
        glScissor(q.x, q.y, q.w, q.h);
        glClearColor(q.r, q.g, q.b, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    glDisable(GL_SCISSOR_TEST);
}

}  // namespace mivo::test
