#pragma once

#include <string>

#include "ferry/base/UniqueFd.h"

namespace Ferry {

// One run at a time per install directory: an exclusive flock on ".ferry/lock" below it, held
// until destruction or Release(), which remove the file again, and ".ferry" durably when nothing
// else is left in it, whichever run made it. A second run fails at once with a message naming the directory, instead
// of breaking the first run's temporary files.
class RunLock {
public:
    explicit RunLock(const std::string& rootDir);
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    void Release();

private:
    std::string _dir;
    std::string _path;
    UniqueFd _fd;
};

}  // namespace Ferry
