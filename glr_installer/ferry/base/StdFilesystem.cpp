/*
 * Carries out the stdext file operations with std::filesystem. Each call turns its stdext::path
 * into a native path through Native, runs inside Wrap so that a library error leaves as
 * stdext::filesystem_error, and converts the result back to plain strings and integers. The path
 * methods skip Wrap, as they only work on the text and never touch the disk.
 */
#include "ferry/base/StdFilesystem.h"

#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;

namespace stdext {

namespace {
// Runs a std::filesystem call and rethrows its error as stdext::filesystem_error.
template <class Func>
auto Wrap(Func&& func) -> decltype(func()) {
    // Only fs::filesystem_error is translated, with its error code kept for callers to test;
    // others, such as std::bad_alloc, pass through unchanged. The return also works for calls that
    // give void.
    try {
        return func();
    } catch (const fs::filesystem_error& e) {
        throw filesystem_error(e.what(), e.code());
    }
}

fs::path Native(const path& p) {
    return fs::path(p.string());
}
}  // namespace

path path::parent_path() const {
    return Native(*this).parent_path().string();
}

path path::filename() const {
    return Native(*this).filename().string();
}

// An absolute right side replaces the left: "a" / "/b" is "/b".
path path::operator/(const path& other) const {
    return (Native(*this) / Native(other)).string();
}

// A missing path gives false, not an error, here and in is_regular_file and exists.
bool is_directory(const path& p) {
    return Wrap([&] { return fs::is_directory(Native(p)); });
}

bool is_regular_file(const path& p) {
    return Wrap([&] { return fs::is_regular_file(Native(p)); });
}

bool exists(const path& p) {
    return Wrap([&] { return fs::exists(Native(p)); });
}

bool create_directories(const path& p) {
    return Wrap([&] { return fs::create_directories(Native(p)); });
}

bool remove(const path& p) {
    return Wrap([&] { return fs::remove(Native(p)); });
}

uint64_t remove_all(const path& p) {
    return Wrap([&] { return uint64_t(fs::remove_all(Native(p))); });
}

uint64_t file_size(const path& p) {
    return Wrap([&] { return uint64_t(fs::file_size(Native(p))); });
}

int64_t last_write_time(const path& p) {
    return Wrap([&] {
        using std::chrono::nanoseconds;
        using std::chrono::seconds;
        // The file clock differs from the system clock by a whole number of seconds; rounding
        // the measured offset removes the jitter between the two now() calls, so the same file
        // always gives the same seconds (the scan fingerprint compares them).
        int64_t fileTime =
            std::chrono::duration_cast<nanoseconds>(fs::last_write_time(Native(p)).time_since_epoch()).count();
        int64_t fileNow =
            std::chrono::duration_cast<nanoseconds>(fs::file_time_type::clock::now().time_since_epoch()).count();
        int64_t systemNow =
            std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        const int64_t NS = 1000000000;
        // Half a second is added away from zero because integer division truncates: a measured
        // offset of -4.9999998 s becomes -5.4999998 and then -5, where plain division would give
        // -4.
        int64_t offsetSeconds = (fileNow - systemNow + (fileNow >= systemNow ? NS / 2 : -NS / 2)) / NS;
        int64_t sinceEpoch = fileTime - offsetSeconds * NS;
        // Rounds down before the epoch too: -1.5 s gives -2, while plain division would give -1
        // and so round up.
        return sinceEpoch >= 0 ? sinceEpoch / NS : -((-sinceEpoch + NS - 1) / NS);
    });
}

void copy_file(const path& from, const path& to) {
    Wrap([&] { fs::copy_file(Native(from), Native(to), fs::copy_options::overwrite_existing); });
}

void rename(const path& from, const path& to) {
    Wrap([&] { fs::rename(Native(from), Native(to)); });
}

path current_path() {
    return Wrap([&] { return path(fs::current_path().string()); });
}

// The working directory belongs to the whole process, so this changes what relative paths mean in
// every thread.
void current_path(const path& p) {
    Wrap([&] { fs::current_path(Native(p)); });
}

path canonical(const path& p) {
    return Wrap([&] { return path(fs::canonical(Native(p)).string()); });
}

bool equivalent(const path& a, const path& b) {
    return Wrap([&] { return fs::equivalent(Native(a), Native(b)); });
}

space_info space(const path& p) {
    return Wrap([&] {
        fs::space_info info = fs::space(Native(p));
        return space_info{uint64_t(info.capacity), uint64_t(info.free), uint64_t(info.available)};
    });
}

// The root itself is not listed, the order is unspecified, and links to directories are listed but
// not entered. An error partway throws, so no partial list is returned.
std::vector<path> recursive_directory_enumerate(const path& root) {
    return Wrap([&] {
        std::vector<path> entries;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(Native(root)))
            entries.push_back(entry.path().string());
        return entries;
    });
}

}  // namespace stdext
