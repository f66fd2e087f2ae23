#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Commands.h"
#include "Hash.h"

namespace {

constexpr size_t CHUNK_SIZE = 64 * 1024;

// Prints "HEX  PATH" like the coreutils checksum tools; false (with a message) when unreadable.
bool HashOneFile(const char* path) {
    FILE* file = fopen(path, "rb");
    if (!file) {
        fprintf(stderr, "ferry hash: cannot open %s: %s\n", path, strerror(errno));
        return false;
    }
    Ferry::Hasher hasher;
    std::vector<unsigned char> chunk(CHUNK_SIZE);
    size_t numRead;
    while ((numRead = fread(chunk.data(), 1, chunk.size(), file)) > 0) hasher.Update(chunk.data(), numRead);
    int readError = ferror(file) ? errno : 0;
    fclose(file);
    if (readError) {
        fprintf(stderr, "ferry hash: cannot read %s: %s\n", path, strerror(readError));
        return false;
    }
    printf("%s  %s\n", hasher.Finalize().Hex().c_str(), path);
    return true;
}

int RunHash(int argc, char** argv) {
    if (argc == 0) {
        fputs("Usage: ferry hash FILE...\n", stderr);
        return 2;
    }
    bool allRead = true;
    for (int i = 0; i < argc; i++) allRead = HashOneFile(argv[i]) && allRead;
    return allRead ? 0 : 1;
}

}  // namespace

static const bool registered =
    RegisterCommand({"hash", "hash FILE...", "print the BLAKE2s-256 digest of each file", RunHash});
