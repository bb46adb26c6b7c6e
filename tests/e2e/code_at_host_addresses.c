/* A 32-bit non-PIE program that is not the host, but whose code happens to
   lie at the host's addresses: 5000 small functions placed from 0x8050000
   on (code_at_host_addresses.ld), well past 0x8090000. With the recorder
   preloaded it must run exactly as without it: same output, same exit
   status. */
#include <stdio.h>
#include <stdlib.h>

typedef unsigned (*step_t)(unsigned);

#define BLOB __attribute__((noinline, noclone, used, section(".blob")))

/* Each function differs by its constants, so that none can be merged. */
#define F(id)                                                                                                          \
    BLOB unsigned f_##id(unsigned x) {                                                                                 \
        unsigned a = x * (id##u * 2u + 1u), b = x ^ (id##u * 0x9e3779b9u);                                             \
        for (unsigned i = 0; i < (x & 7u) + 3u; i++) {                                                                 \
            a = a * 31u + b;                                                                                           \
            b ^= a >> (id % 13 + 1);                                                                                   \
            a += b << (id % 7 + 1);                                                                                    \
        }                                                                                                              \
        return a ^ b ^ id##u;                                                                                          \
    }
#define D(p) F(p##0) F(p##1) F(p##2) F(p##3) F(p##4) F(p##5) F(p##6) F(p##7) F(p##8) F(p##9)
#define C(p) D(p##0) D(p##1) D(p##2) D(p##3) D(p##4) D(p##5) D(p##6) D(p##7) D(p##8) D(p##9)
#define B(p) C(p##0) C(p##1) C(p##2) C(p##3) C(p##4) C(p##5) C(p##6) C(p##7) C(p##8) C(p##9)
#define ALL B(1) B(2) B(3) B(4) B(5)

ALL

#undef F
#define F(id) f_##id,
    static const step_t steps[] = {ALL};

int main(int argc, char **argv) {
    unsigned x = (unsigned)argc;
    for (int i = 1; i < argc; i++)
        x = x * 33u + (unsigned)atoi(argv[i]);
    for (unsigned round = 0; round < 3; round++)
        for (unsigned i = 0; i < sizeof(steps) / sizeof(steps[0]); i++)
            x = steps[i](x + i);
    printf("code at the host's addresses: %u functions, result %08x\n", (unsigned)(sizeof(steps) / sizeof(steps[0])),
           x);
    return (int)(x % 7u) + 3;
}
