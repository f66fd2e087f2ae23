// Preloaded into the installer by tests: every file system reports 1 GiB available, less than the
// installer recommends and more than it needs, so the directory checks warn.

#include <dlfcn.h>
#include <sys/statvfs.h>

namespace {

constexpr unsigned long long AVAILABLE_BYTES = 1ull << 30;

template <class Stat>
int Shrink(int result, Stat* buffer) {
    if (result == 0 && buffer->f_frsize > 0)
        buffer->f_bavail = AVAILABLE_BYTES / buffer->f_frsize;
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
