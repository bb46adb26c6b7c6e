/* A 32-bit program that is not the host: nothing lies at the host's
   addresses. With the recorder preloaded it must run as it does without. */
#include <stdio.h>

int main(int argc, char **argv) {
    (void)argv;
    printf("not the host: %d argument(s)\n", argc - 1);
    return 0;
}
