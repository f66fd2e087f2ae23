#pragma once

// A disk that loses, in a power cut, everything the weakest POSIX disk may lose: the FUSE file
// system of scripts/power_cut_fs.py, mounted over a fresh directory. Data is durable once its file
// is flushed, a mode once its file is fsynced, a name once its directory is flushed. Cut()
// unmounts it, keeping only what was durable, and Mount() brings that back.
// Mounting needs /dev/fuse, fusermount and python3-fusepy; where any is missing, available() is
// false and tests skip.
//
//   PowerCutDisk disk;
//   disk.Mount(prepared);   // a copy of `prepared`, all of it durable
//   ... a run killed at some moment ...
//   disk.Cut();             // what was not durable is gone
//   disk.Mount();           // as the disk comes back

#include <string>

#include "support/TestSupport.h"

namespace testing_support {

class PowerCutDisk {
public:
    PowerCutDisk();
    ~PowerCutDisk();
    PowerCutDisk(const PowerCutDisk&) = delete;
    PowerCutDisk& operator=(const PowerCutDisk&) = delete;

    bool available() const { return _error.empty(); }
    const std::string& error() const { return _error; }
    const std::string& path() const { return _mountPoint; }
    std::string operator/(const std::string& rel) const { return _mountPoint + "/" + rel; }

    // From a copy of `importDir`, or from what the last cut left when empty. Fails the test when
    // the mount does not come up.
    void Mount(const std::string& importDir = "");
    void Cut();

private:
    ScopedTempDir _dir;
    std::string _mountPoint, _image, _log;
    std::string _error;
    int _pid = 0;
};

}  // namespace testing_support
