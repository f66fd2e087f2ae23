// Preloaded into the installer by tests: every file system reports the same available space,
// GLR_TEST_REPORTED_FREE_BYTES if set, else 1 GiB (less than the installer recommends and more
// than it needs, so the directory checks warn).

#include <dlfcn.h>
#include <sys/statvfs.h>

#include <cstdlib>

namespace {

constexpr unsigned long long DEFAULT_AVAILABLE_BYTES = 1ull << 30;

unsigned long long AvailableBytes() {
    static const unsigned long long bytes = [] {
        const char* text = getenv("GLR_TEST_REPORTED_FREE_BYTES");
        char* end = nullptr;
        const unsigned long long value = text && *text ? strtoull(text, &end, 10) : 0;
        return end && *end == '\0' && value > 0 ? value : DEFAULT_AVAILABLE_BYTES;
    }();
    return bytes;
}

template <class Stat>
int Shrink(int result, Stat* buffer) {
    if (result == 0 && buffer->f_frsize > 0)
        buffer->f_bavail = AvailableBytes() / buffer->f_frsize;
    return result;
}

}  // namespace

extern "C" int statvfs(const char* path, struct statvfs* buffer) {
    using Real = int (*)(const char*, struct statvfs*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "statvfs"));
    return Shrink(real(path, buffer), buffer);
}

extern "C" int statvfs64(const char* path, struct statvfs64* buffer) {
    using Real = int (*)(const char*, struct statvfs64*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "statvfs64"));
    return Shrink(real(path, buffer), buffer);
}
