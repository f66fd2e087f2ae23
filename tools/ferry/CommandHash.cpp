#include <cstdio>

#include "Commands.h"

static int RunHash(int, char**) {
    fputs("ferry hash: not built yet\n", stderr);
    return 1;
}

static const bool registered =
    RegisterCommand({"hash", "hash FILE...", "print the BLAKE2s-256 digest of each file", RunHash});
