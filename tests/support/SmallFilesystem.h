#pragma once

// A tmpfs of a given size mounted over a fresh directory for the object's lifetime, for tests
// that run out of disk space. Mounting needs root or CAP_SYS_ADMIN; where it is refused the
// object stays unmounted and tests skip with SKIP_UNLESS_MOUNTED.
//
//   SmallFilesystem disk(8u << 20);
//   SKIP_UNLESS_MOUNTED(disk);
//   disk.LeaveFree(64u << 10);   // a filler file ".filler" takes the rest
//   disk.LeaveFree(0);           // all the room back

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/TestSupport.h"

namespace testing_support {

class SmallFilesystem {
public:
    static constexpr uint64_t PAGE = 4096;
    static constexpr const char* FILLER = ".filler";

    explicit SmallFilesystem(uint64_t bytes);
    ~SmallFilesystem();
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    bool mounted() const { return _mounted; }
    const std::string& error() const { return _error; }
    const std::string& path() const { return _dir.path(); }
    std::string operator/(const std::string& rel) const { return _dir / rel; }

    uint64_t FreeBytes() const;
    // Takes space with a file of its own until about `bytes` are left; 0 gives it all back.
    void LeaveFree(uint64_t bytes);

private:
    ScopedTempDir _dir;
    bool _mounted = false;
    std::string _error;
};

// Writes `path` until its file system has no byte left.
void FillUp(const std::string& path);

#define SKIP_UNLESS_MOUNTED(fs)                                         \
    if (!(fs).mounted())                                                \
    GTEST_SKIP() << "Cannot mount a small tmpfs here (" << (fs).error() \
                 << "); the full-disk cases need root or CAP_SYS_ADMIN"

}  // namespace testing_support
