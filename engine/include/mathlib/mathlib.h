// mathlib: gamma tables and processor feature set-up.
#pragma once

void MathLib_Init(float gamma, float texGamma, float brightness, int overbright, bool allow3DNow, bool allowSSE,
                  bool allowSSE2, bool allowMMX);

// Stand-in only: the arguments of the last MathLib_Init call, for tests.
struct MathLibInitArgs {
    int calls;
    float gamma, texGamma, brightness;
    int overbright;
    bool flags[4];
};
extern MathLibInitArgs g_MathLibLastInit;
