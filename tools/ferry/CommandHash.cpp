#include <cstdio>

#include "Commands.h"

int CommandHash(int, char**) {
    fputs("ferry hash: not built yet\n", stderr);
    return 1;
}
