// Stand-in mathlib: records its set-up so that tests can check what the plugin asked for.
#include "mathlib/mathlib.h"

MathLibInitArgs g_MathLibLastInit = {};

void MathLib_Init(float gamma, float texGamma, float brightness, int overbright, bool allow3DNow, bool allowSSE,
                  bool allowSSE2, bool allowMMX) {
    g_MathLibLastInit.calls++;
    g_MathLibLastInit.gamma = gamma;
    g_MathLibLastInit.texGamma = texGamma;
    g_MathLibLastInit.brightness = brightness;
    g_MathLibLastInit.overbright = overbright;
    g_MathLibLastInit.flags[0] = allow3DNow;
    g_MathLibLastInit.flags[1] = allowSSE;
    g_MathLibLastInit.flags[2] = allowSSE2;
    g_MathLibLastInit.flags[3] = allowMMX;
}
