// Ordinary C functions, built with each compiler setting of the fixture
// variants: what their first bytes look like is up to the compiler.
#include <string.h>

#define CAT2(a, b) a##b
#define CAT(a, b) CAT2(a, b)
#define FX(name) CAT(CAT(CAT(fx_, FX_VARIANT), _), name)

int FX(stored);
static volatile int sink;

int FX(add)(int a, int b) {
    return a + b * 3;
}

int FX(sum)(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; i++)
        s += p[i] * (i + 1);
    return s;
}

void FX(store)(int v) {
    FX(stored) = v * 2 + 1;
}

static int __attribute__((noinline)) helper(int x) {
    return x * 7 + sink;
}

int FX(calls)(int x) {
    return helper(x) + 3;
}

int FX(tail)(int x) {
    return helper(x + 5);
}

double FX(scale)(double x, int k) {
    return x * k + 0.25;
}

size_t FX(length)(const char *s) {
    return strlen(s) + (size_t)FX(stored);
}

// Keeps the page after the last fixture free of other code.
void CAT(fxend_, FX_VARIANT)(void) {}
